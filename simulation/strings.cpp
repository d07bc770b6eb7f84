#include "strings.hpp"

#include "constants.hpp"

namespace strings {

bool strcmp(std::string_view, std::string_view) { return false; }
int asinteger(std::string_view, int& err) { err |= constants::deck_bad_value; return 0; }
double asreal(std::string_view, int& err) { err |= constants::deck_bad_value; return 0.0; }
bool aslogical(std::string_view, int& err) { err |= constants::deck_bad_value; return false; }
int asbc(std::string_view, int& err) { err |= constants::deck_bad_value; return -1; }

}  // namespace strings
