#include "edge_settings.hpp"

#include "constants.hpp"
#include "settings_table.hpp"
#include "shared_data.hpp"

namespace edge_settings {
namespace {

using settings_table::BoundaryKind;

constexpr std::array<settings_table::Key, boundary_key_count> boundary_keys{{
    {"xbc_left", BoundaryKind{&sd::xbc_left}},
    {"xbc_right", BoundaryKind{&sd::xbc_right}},
    {"ybc_up", BoundaryKind{&sd::ybc_up}},
    {"ybc_down", BoundaryKind{&sd::ybc_down}},
    {"zbc_front", BoundaryKind{&sd::zbc_front}},
    {"zbc_back", BoundaryKind{&sd::zbc_back}},
    {"farfield", &sd::farfield},
    {"damping", &sd::damping},
}};

}  // namespace

const std::array<std::string_view, boundary_key_count> boundaryblockname = [] {
    std::array<std::string_view, boundary_key_count> names{};
    for (std::size_t i = 0; i < boundary_key_count; ++i) names[i] = boundary_keys[i].name;
    return names;
}();

// A name that is no key of this block sets nothing and counts as handled:
// the compulsory test then reports the key that was meant.
int handleboundarydeck(const std::string& name, const std::string& value)
{
    return settings_table::handle_keys(boundary_keys, boundaryblockdone, constants::deck_ok, name, value);
}

}  // namespace edge_settings
