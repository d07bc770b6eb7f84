// Text helpers: the deck's key comparison and value parsers, and the
// free-format line that the run log, "deck.status" and the console use
// (one leading blank, then the items).
#pragma once

#include <charconv>
#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace strings {

// True when `text`, after its leading blanks and cut to 30 characters, is
// `word` followed by a blank or by nothing more (case-sensitive).
bool strcmp(std::string_view text, std::string_view word);

// Value parsers of deck elements. A value that does not parse ORs
// constants::deck_bad_value into `err`; no bit is ever cleared.
int asinteger(std::string_view value, int& err);
double asreal(std::string_view value, int& err);  // accepts E or D exponents
bool aslogical(std::string_view value, int& err);  // exactly "T" or "F"
int asbc(std::string_view value, int& err);        // boundary kind, -1 if unknown

// One free-format item as text: logical values as T or F, reals with the
// shortest digits that read back to the same double.
inline std::string item(bool value) { return value ? "T" : "F"; }
inline std::string item(const char* value) { return value; }
inline std::string item(std::string_view value) { return std::string(value); }
inline std::string item(const std::string& value) { return value; }
inline std::string item(std::integral auto value) { return std::to_string(value); }
inline std::string item(std::floating_point auto value)
{
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value));
    return std::string(buffer, result.ptr);
}

// A file number as its name has it: four digits or more, zero-padded.
std::string four_digits(int number);

// A free-format line: one leading blank, then the items separated by blanks.
template <typename... Items>
std::string free_format(const Items&... items)
{
    if constexpr (sizeof...(Items) == 0) {
        return std::string(1, ' ');  // an empty line holds only the blank
    } else {
        std::string line;
        ((line += ' ', line += item(items)), ...);
        return line;
    }
}

// Writes a free-format line and its line end.
template <typename... Items>
void write_line(std::ostream& out, const Items&... items)
{
    out << free_format(items...) << '\n';
}

}  // namespace strings
