#include "edge_settings.hpp"

namespace edge_settings {

int handleboundarydeck(const std::string&, const std::string&) { return 0; }

}  // namespace edge_settings
