#include "edge_settings.hpp"

#include <array>

#include "constants.hpp"
#include "settings_table.hpp"
#include "shared_data.hpp"

namespace edge_settings {
namespace {

using settings_table::BoundaryKind;

constexpr auto boundary_keys = std::to_array<settings_table::Key>({
    {"xbc_left", BoundaryKind{&sd::xbc_left}},
    {"xbc_right", BoundaryKind{&sd::xbc_right}},
    {"ybc_up", BoundaryKind{&sd::ybc_up}},
    {"ybc_down", BoundaryKind{&sd::ybc_down}},
    {"zbc_front", BoundaryKind{&sd::zbc_front}},
    {"zbc_back", BoundaryKind{&sd::zbc_back}},
    {"farfield", &sd::farfield},
    {"damping", &sd::damping},
});
constexpr auto boundary_names = settings_table::key_names(boundary_keys);
std::array<bool, boundary_keys.size()> boundary_done{};

}  // namespace

const std::span<const std::string_view> boundaryblockname{boundary_names};
const std::span<bool> boundaryblockdone{boundary_done};

std::span<const settings_table::Key> boundary_table() { return boundary_keys; }

// A name that is no key of this block sets nothing and counts as handled:
// the compulsory test then reports the key that was meant.
int handleboundarydeck(const std::string& name, const std::string& value)
{
    return settings_table::handle_keys(boundary_keys, boundaryblockdone, constants::deck_ok, name, value);
}

}  // namespace edge_settings
