// Reads "./input.deck" on process 0 and applies every element on every process.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace deck {

// Longest name or value of a deck element, and the width of each field in
// the element broadcast.
inline constexpr std::size_t field_width = 30;

struct Element {
    std::string name;
    std::string value;
    bool overlong = false;  // the name or the value was cut to field_width
    bool operator==(const Element&) const = default;
};

// Cuts deck text into elements, one character at a time. Blanks and tabs
// are dropped wherever they stand, "#" starts a comment, "=" or ":"
// separates the name from the value; each line with something stored in
// its current field yields one element. Everything is reset at each end of
// line, so one bad line cannot spill into the next. A carriage return right
// before a line feed (or before the end of the text) belongs to the line
// end, so a deck saved with CR LF line ends reads as the same deck with LF.
class Lexer {
public:
    // Takes one character; a line feed ends the line.
    std::optional<Element> put(char c);
    // Ends the line (a line feed, or the end of the text).
    std::optional<Element> end_of_line();

private:
    void take(char c);

    bool pending_cr_ = false;  // a carriage return not yet known to end the line
    int flip_ = 1;         // field being filled: 1 name, 2 value
    std::size_t pos_ = 1;  // 1-based position of the next character in that field
    bool comment_ = false;
    bool overlong_ = false;
    std::string fields_[2];
};

// Block state, the same on every process.
inline std::string current_block_name;
inline bool invalidblock = false;
inline int errcount = 0;  // failed elements since the last "begin"

// Clears the done flags and the block state and directs the reports of
// process 0 to `console` and `status` (null: that report is not written).
void begin_reading(std::ostream* console, std::ostream* status);

// Reads the deck; on a fresh run then moves its report (and a copy of the
// deck) into the data directory.
void read_deck();
// Puts the deck report and a copy of the deck into the data directory, for
// a restart once every check of it has passed (process 0).
void move_into_data_dir();
// Appends `line` to the deck report where it stands (process 0).
void add_to_report(const std::string& line);
// `overlong` marks an element whose name or value was cut: it is reported
// as a bad value.
void handledeckelement(const std::string& name, const std::string& value, bool& terminate, bool overlong = false);
int handleblock(const std::string& block, const std::string& name, const std::string& value);
// The handler of every block other than "control" and "boundaries": the
// place for the blocks of a problem's own set-up.
int handlecustomblock(const std::string& block, const std::string& name, const std::string& value);
void checkcompulsoryblocks(bool& terminate);

}  // namespace deck
