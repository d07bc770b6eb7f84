// Handler of the deck block "boundaries".
#pragma once

#include <string>

namespace edge_settings {

int handleboundarydeck(const std::string& name, const std::string& value);

}  // namespace edge_settings
