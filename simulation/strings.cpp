#include "strings.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "constants.hpp"

namespace strings {
namespace {

constexpr std::size_t field_width = 30;

std::string_view skip_leading_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_blanks(std::string_view text)
{
    text = skip_leading_blanks(text);
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of decimal digits at the start of `text`.
std::size_t digits(std::string_view text, std::size_t from)
{
    std::size_t n = from;
    while (n < text.size() && is_digit(text[n])) ++n;
    return n - from;
}

}  // namespace

bool strcmp(std::string_view text, std::string_view word)
{
    const std::size_t length = word.size();
    if (length > text.size()) return false;
    std::string_view t = skip_leading_blanks(text);
    if (t.size() > field_width) t = t.substr(0, field_width);
    // The character after the word must be a blank (or the blank padding).
    if (length < t.size() && t[length] != ' ') return false;
    if (length > t.size()) return false;
    return t.substr(0, length) == word;
}

int asinteger(std::string_view value, int& err)
{
    std::string_view v = trim_blanks(value);
    bool valid = !v.empty();
    if (valid && v.front() == '+') {
        v.remove_prefix(1);
        valid = !v.empty() && v.front() != '-';
    }
    int result = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), result);
    // The whole value must be the number: "5.0" or "64\r" is not an integer,
    // and a number beyond the 4-byte range is not read as some other number.
    if (!valid || ec != std::errc{} || end != v.data() + v.size()) {
        err |= constants::deck_bad_value;
        return 0;
    }
    return result;
}

double asreal(std::string_view value, int& err)
{
    const std::string_view v = trim_blanks(value);
    // Grammar: [sign] (digits [. [digits]] | . digits) [(E|e|D|d) [sign] digits].
    // Words such as NaN or Inf are not numbers of the deck.
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const std::size_t whole = digits(v, i);
    i += whole;
    std::size_t fraction = 0;
    if (i < v.size() && v[i] == '.') {
        ++i;
        fraction = digits(v, i);
        i += fraction;
    }
    bool valid = whole + fraction > 0;
    std::string number(v.substr(0, i));
    if (valid && i < v.size()) {
        const char mark = v[i];
        valid = mark == 'E' || mark == 'e' || mark == 'D' || mark == 'd';
        ++i;
        std::size_t sign = 0;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) sign = 1;
        const std::size_t exponent = digits(v, i + sign);
        valid = valid && exponent > 0 && i + sign + exponent == v.size();
        if (valid) number += 'e' + std::string(v.substr(i));
    }
    double result = 0.0;
    if (valid) {
        const char* first = number.data();
        if (*first == '+') ++first;
        const auto [end, ec] = std::from_chars(first, number.data() + number.size(), result);
        if (ec == std::errc::result_out_of_range) {
            // Too small a number reads as the nearest double (zero or a
            // subnormal); too large a one has no value.
            result = std::strtod(number.c_str(), nullptr);
            valid = std::isfinite(result) && std::fabs(result) < 1.0;
        } else {
            valid = ec == std::errc{} && end == number.data() + number.size();
        }
    }
    if (!valid) {
        err |= constants::deck_bad_value;
        return 0.0;
    }
    return result;
}

bool aslogical(std::string_view value, int& err)
{
    const std::string_view v = trim_blanks(value);
    if (strcmp(v, "T")) return true;
    if (strcmp(v, "F")) return false;
    err |= constants::deck_bad_value;
    return false;
}

int asbc(std::string_view value, int& err)
{
    const std::string_view v = trim_blanks(value);
    if (strcmp(v, "periodic")) return constants::bc_periodic;
    if (strcmp(v, "open")) return constants::bc_open;
    if (strcmp(v, "other")) return constants::bc_other;
    err |= constants::deck_bad_value;
    return -1;
}

std::string four_digits(int number)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return digits;
}

}  // namespace strings
