#include "settings_table.hpp"

namespace settings_table {

int handlecontroldeck(const std::string&, const std::string&) { return 0; }

}  // namespace settings_table
