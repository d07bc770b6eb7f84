// Handler of the deck block "boundaries".
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace edge_settings {

inline constexpr std::size_t boundary_key_count = 8;

// The boundaries keys in the order the compulsory test reports them.
extern const std::array<std::string_view, boundary_key_count> boundaryblockname;
// True once the key has been set in this deck; the deck reader clears them.
inline std::array<bool, boundary_key_count> boundaryblockdone{};

int handleboundarydeck(const std::string& name, const std::string& value);

}  // namespace edge_settings
