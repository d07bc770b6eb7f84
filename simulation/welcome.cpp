#include "welcome.hpp"

#include <array>
#include <iostream>
#include <string>
#include <string_view>

#include "job_stop.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

namespace welcome {
namespace {

constexpr int version_major = 2;
constexpr int version_minor = 0;

// Erases the terminal display.
constexpr std::string_view clrstr = "\x1b[2J";

// Banner cells, one digit per column, one string per row. Code 1 draws
// "Quor3D" in block letters; codes 0, 2, 3 and 4 are background.
constexpr int logo_columns = 34;
constexpr std::array<std::string_view, 11> logo{{
    "0000000000000000000000000000000000",
    "0000000000000000000000000000000000",
    "0011100000000000000000111001111000",
    "0100010000000000000000000101000100",
    "0100010100100110010110000101000100",
    "0100010100101001011000011001000100",
    "0101010100101001010000000101000100",
    "0100100100101001010000000101000100",
    "0011010011100110010000111001111000",
    "0000000000000000000000000000000000",
    "0000000000000000000000000000000000",
}};
constexpr std::array<char, 5> logoels{' ', '@', ' ', ' ', ' '};

constexpr bool logo_well_formed()
{
    for (auto row : logo) {
        if (row.size() != logo_columns) return false;
        for (char c : row)
            if (c < '0' || c > '4') return false;
    }
    return true;
}
static_assert(logo_well_formed(), "every banner row holds 34 codes 0 to 4");

// One banner line: a blank, then two characters per column. Row 0 stands
// for a row of background cells.
std::string logostring(int row)
{
    std::string line(1 + 2 * logo_columns, ' ');
    if (row == 0) return line;
    for (int j = 0; j < logo_columns; ++j) {
        const char c = logoels[logo[row - 1][j] - '0'];
        line[1 + 2 * j] = c;
        line[2 + 2 * j] = c;
    }
    return line;
}

}  // namespace

void write_banner(std::ostream& out)
{
    out << clrstr << '\n';
    strings::write_line(out);
    strings::write_line(out);
    for (int i = 1; i <= 23; ++i) strings::write_line(out, logostring(i / 2));
    strings::write_line(out);
    out << "Welcome to Quor3D Version " << version_major << '.' << version_minor << '\n';
    strings::write_line(out);
}

void welcome_message()
{
    if (sd::rank != 0) return;
    write_banner(std::cout);
    if (!sd::deckfile) {
        strings::write_line(std::cout, "***SERIOUS WARNING*** No input deck found. Quor3D will abort");
        job_stop::abort_job();
    }
}

}  // namespace welcome
