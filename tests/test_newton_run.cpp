// Whole runs with Newton cooling on: an atmosphere pushed off its reference
// above z = 0 relaxes back towards it, and the snapshots of the run are the
// same bytes on every process grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

constexpr int n[3] = {16, 16, 32};  // the example deck's grid
constexpr std::size_t points = static_cast<std::size_t>(n[0] + 1) * (n[1] + 1) * (n[2] + 1);
constexpr std::size_t data_start = 48 + 8 * (n[0] + n[1] + n[2]);

std::size_t element(int block, int i, int j, int k)
{
    const std::size_t at = i + static_cast<std::size_t>(n[0] + 1) * (j + static_cast<std::size_t>(n[1] + 1) * k);
    return data_start + 8 * ((block - 1) * points + at);
}

double read_double(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    double v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Height of the centre of cell k (1..nz) from the snapshot's z nodes.
double centre_z(const std::vector<std::uint8_t>& bytes, int k)
{
    const std::size_t z_nodes = 24 + 8 * (n[0] + 1 + n[1] + 1);
    return 0.5 * (read_double(bytes, z_nodes + 8 * k) + read_double(bytes, z_nodes + 8 * (k - 1)));
}

// Snapshot 0000 of the example atmosphere with every cell above z = 0 made
// denser (so that it lies between the reference levels) and colder, by
// amounts that vary along x and y.
fs::path disturbed_start()
{
    auto dir = fresh_dir("disturbed");
    auto r = run_quor3d(dir, 1, deck_with({{"nsteps", "0"}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const fs::path file = dir / "Data" / "0000.qqqd";
    auto bytes = read_bytes(file);
    for (int k = 1; k <= n[2]; ++k) {
        if (centre_z(bytes, k) <= 0.0) continue;
        for (int j = 0; j <= n[1]; ++j)
            for (int i = 0; i <= n[0]; ++i) {
                const double rho = read_double(bytes, element(1, i, j, k)) * (1.2 + 0.05 * (i % 5));
                const double t = read_double(bytes, element(2, i, j, k)) * (0.5 + 0.1 * (j % 4));
                std::memcpy(bytes.data() + element(1, i, j, k), &rho, 8);
                std::memcpy(bytes.data() + element(2, i, j, k), &t, 8);
            }
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return dir;
}

// Restarts a copy of `start` on the given grid for four steps, a snapshot
// after each, and returns the copy's data folder.
fs::path restarted(const fs::path& start, int processes, const char* px, const char* py, const char* pz, bool cooling)
{
    auto dir = fresh_dir("restarted");
    fs::copy(start / "Data", dir / "Data", fs::copy_options::recursive);
    auto r = run_quor3d(dir, processes,
                        deck_with({{"restart", "T"}, {"restart_snapshot", "0"}, {"nsteps", "4"}, {"t_end", "1.0e6"},
                                   {"dt_snapshots", "1.0e-6"}, {"newton_cooling", cooling ? "T" : "F"},
                                   {"nprocx", px}, {"nprocy", py}, {"nprocz", pz}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir / "Data";
}

}  // namespace

TEST(NewtonRun, CoolingIsTheSameBytesOnEveryProcessGrid)
{
    const fs::path start = disturbed_start();
    struct Grid {
        int processes;
        const char *px, *py, *pz;
    };
    const Grid grids[] = {{1, "0", "0", "0"}, {2, "0", "0", "0"}, {4, "1", "1", "4"}, {4, "0", "0", "0"},
                          {8, "0", "0", "0"}, {8, "1", "1", "8"}, {8, "2", "4", "1"}};
    std::vector<std::uint8_t> serial[4];
    for (const auto& g : grids) {
        const std::string where = std::to_string(g.processes) + " processes, " + g.px + "x" + g.py + "x" + g.pz;
        const fs::path data = restarted(start, g.processes, g.px, g.py, g.pz, true);
        EXPECT_FALSE(fs::exists(data / "observables.log")) << "obs is off";
        for (int s = 0; s < 4; ++s) {
            const auto bytes = read_bytes(data / ("000" + std::to_string(s + 1) + ".qqqd"));
            ASSERT_EQ(bytes.size(), data_start + 88 * points) << where;
            if (serial[s].empty()) serial[s] = bytes;
            EXPECT_TRUE(bytes == serial[s]) << where << ", snapshot " << s + 1;
        }
    }

    // Without cooling the disturbed layers keep their temperature; with it
    // they move towards the reference, 1 above z = 0 (or the hotter rows
    // below, for cells denser than the surface).
    const auto cold = read_bytes(restarted(start, 2, "0", "0", "0", false) / "0004.qqqd");
    const auto& cooled = serial[3];
    int warmed = 0, compared = 0, deepest_change = n[2] + 1, surface = n[2] + 1;
    for (int k = 1; k <= n[2]; ++k)
        for (int j = 1; j <= n[1]; ++j)
            for (int i = 1; i <= n[0]; ++i) {
                const double t_cold = read_double(cold, element(2, i, j, k));
                const double t_cooled = read_double(cooled, element(2, i, j, k));
                if (centre_z(cooled, k + 1) < 0.0) {  // below the level nearest z = 0
                    if (t_cooled != t_cold) deepest_change = std::min(deepest_change, k);
                    continue;
                }
                surface = std::min(surface, k);
                if (centre_z(cooled, k) < 0.0) continue;  // the level nearest z = 0, undisturbed
                ++compared;
                if (t_cold < 1.0 && t_cooled > t_cold) ++warmed;
            }
    // Below the surface level the only change is what the flow carries down
    // from the cooled layers, a few cells a step at most: the lowest layers,
    // more than three cells a step away, do not change at all.
    EXPECT_GT(deepest_change, surface - 3 * 4) << "levels below the surface changed down to " << deepest_change;
    EXPECT_EQ(warmed, compared);
    EXPECT_EQ(compared, n[0] * n[1] * n[2] / 2);
}
