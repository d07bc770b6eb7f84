#include "settings_table.hpp"

#include "constants.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

namespace settings_table {
namespace {

constexpr std::array<Key, control_key_count> control_keys{{
    {"nx", &sd::nx_global},
    {"ny", &sd::ny_global},
    {"nz", &sd::nz_global},
    {"nprocx", &sd::nprocx},
    {"nprocy", &sd::nprocy},
    {"nprocz", &sd::nprocz},
    {"x_stretch", &sd::x_stretch},
    {"y_stretch", &sd::y_stretch},
    {"z_stretch", &sd::z_stretch},
    {"nsteps", &sd::nsteps},
    {"t_end", &sd::t_end},
    {"dt_snapshots", &sd::dt_snapshots},
    {"x_start", &sd::x_start},
    {"x_end", &sd::x_end},
    {"y_start", &sd::y_start},
    {"y_end", &sd::y_end},
    {"z_start", &sd::z_start},
    {"z_end", &sd::z_end},
    {"visc1", &sd::visc1},
    {"visc2", &sd::visc2},
    {"visc3", &sd::visc3},
    {"resistivemhd", &sd::resistivemhd},
    {"j_max", &sd::j_max},
    {"eta0", &sd::eta0},
    {"eta_background", &sd::eta_background},
    {"dt_multiplier", &sd::dt_multiplier},
    {"gamma", &sd::gamma},
    {"obs", &sd::obs},
    {"include_neutrals", &sd::include_neutrals},
    {"partially_ionized", &sd::partially_ionized},
    {"newton_cooling", &sd::newton_cooling},
    {"rke", &sd::rke},
    {"data_dir", &sd::data_dir},
    {"restart", &sd::restart},
    {"restart_snapshot", &sd::restart_snapshot},
}};

struct Store {
    std::string_view value;
    int& err;
    void operator()(int* target) const { *target = strings::asinteger(value, err); }
    void operator()(double* target) const { *target = strings::asreal(value, err); }
    void operator()(bool* target) const { *target = strings::aslogical(value, err); }
    void operator()(BoundaryKind kind) const { *kind.target = strings::asbc(value, err); }
    void operator()(std::string* target) const
    {
        // The only text setting is the data directory: an empty one would
        // put every output file at the root of the file system.
        const auto first = value.find_first_not_of(' ');
        const auto last = value.find_last_not_of(' ');
        *target = first == std::string_view::npos ? std::string{} : std::string(value.substr(first, last - first + 1));
        if (target->empty()) err |= constants::deck_bad_value;
    }
};

}  // namespace

const std::array<std::string_view, control_key_count> controlblockname = [] {
    std::array<std::string_view, control_key_count> names{};
    for (std::size_t i = 0; i < control_key_count; ++i) names[i] = control_keys[i].name;
    return names;
}();

int handle_keys(std::span<const Key> keys, std::span<bool> done, int unmatched, std::string_view name,
                std::string_view value)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!strings::strcmp(name, keys[i].name)) continue;
        if (done[i]) return constants::deck_repeat_keep_first;
        done[i] = true;
        int err = constants::deck_ok;
        std::visit(Store{value, err}, keys[i].target);
        return err;
    }
    return unmatched;
}

int handlecontroldeck(const std::string& name, const std::string& value)
{
    return handle_keys(control_keys, controlblockdone, constants::deck_unknown_element, name, value);
}

}  // namespace settings_table
