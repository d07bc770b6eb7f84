// Handler of the deck block "control".
#pragma once

#include <string>

namespace settings_table {

int handlecontroldeck(const std::string& name, const std::string& value);

}  // namespace settings_table
