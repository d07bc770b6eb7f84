#include "settings_table.hpp"

#include "constants.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

namespace settings_table {
namespace {

// Positions of the keys that the acceptance rules below look up.
enum : std::size_t { x_start_key = 12, x_end_key, y_start_key, y_end_key, z_start_key, z_end_key };

// An axis must end above its start; the pair is judged once both are set,
// so the element that completes it is the one reported.
bool axis_ok(std::size_t start_key, double start, double end)
{
    return !(controlblockdone[start_key] && controlblockdone[start_key + 1]) || end > start;
}
bool x_axis_ok() { return axis_ok(x_start_key, sd::x_start, sd::x_end); }
bool y_axis_ok() { return axis_ok(y_start_key, sd::y_start, sd::y_end); }
bool z_axis_ok() { return axis_ok(z_start_key, sd::z_start, sd::z_end); }
// At or below 1 the internal energy and the sound speed have no meaning.
bool gamma_ok() { return sd::gamma > 1.0; }
// The step is this factor times the stability limit.
bool dt_multiplier_ok() { return sd::dt_multiplier > 0.0; }

constexpr auto control_keys = std::to_array<Key>({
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
    {"x_start", &sd::x_start, x_axis_ok},
    {"x_end", &sd::x_end, x_axis_ok},
    {"y_start", &sd::y_start, y_axis_ok},
    {"y_end", &sd::y_end, y_axis_ok},
    {"z_start", &sd::z_start, z_axis_ok},
    {"z_end", &sd::z_end, z_axis_ok},
    {"visc1", &sd::visc1},
    {"visc2", &sd::visc2},
    {"visc3", &sd::visc3},
    {"resistivemhd", &sd::resistivemhd},
    {"j_max", &sd::j_max},
    {"eta0", &sd::eta0},
    {"eta_background", &sd::eta_background},
    {"dt_multiplier", &sd::dt_multiplier, dt_multiplier_ok},
    {"gamma", &sd::gamma, gamma_ok},
    {"obs", &sd::obs},
    {"include_neutrals", &sd::include_neutrals},
    {"partially_ionized", &sd::partially_ionized},
    {"newton_cooling", &sd::newton_cooling},
    {"rke", &sd::rke},
    {"data_dir", &sd::data_dir},
    {"restart", &sd::restart},
    {"restart_snapshot", &sd::restart_snapshot},
});
static_assert(control_keys[x_start_key].name == "x_start" && control_keys[z_end_key].name == "z_end");
constexpr auto control_names = key_names(control_keys);
std::array<bool, control_keys.size()> control_done{};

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

const std::span<const std::string_view> controlblockname{control_names};
const std::span<bool> controlblockdone{control_done};

int handle_keys(std::span<const Key> keys, std::span<bool> done, int unmatched, std::string_view name,
                std::string_view value)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!strings::strcmp(name, keys[i].name)) continue;
        if (done[i]) return constants::deck_repeat_keep_first;
        done[i] = true;
        int err = constants::deck_ok;
        std::visit(Store{value, err}, keys[i].target);
        if (err == constants::deck_ok && keys[i].acceptable != nullptr && !keys[i].acceptable())
            err |= constants::deck_bad_value;
        return err;
    }
    return unmatched;
}

std::span<const Key> control_table() { return control_keys; }

int handlecontroldeck(const std::string& name, const std::string& value)
{
    return handle_keys(control_keys, controlblockdone, constants::deck_unknown_element, name, value);
}

}  // namespace settings_table
