// Handler of the deck block "boundaries".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "settings_table.hpp"

namespace edge_settings {

// The boundaries keys in the order the compulsory test reports them, as
// many as the key table holds.
extern const std::span<const std::string_view> boundaryblockname;
// True once the key has been set in this deck; the deck reader clears them.
extern const std::span<bool> boundaryblockdone;

int handleboundarydeck(const std::string& name, const std::string& value);

// The boundaries keys with where each is stored, in the table's order.
std::span<const settings_table::Key> boundary_table();

}  // namespace edge_settings
