// The two ways a run begins, run end to end: the fresh atmosphere as the
// first snapshot shows it (the same bytes on every process grid, in discrete
// hydrostatic balance, floored above), a restart that adds the flux tube and
// continues the run's files, and the restarts that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <chrono>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

constexpr double gamma_ = 1.6666666666666667;  // the example deck's
constexpr double floor_density = 9.999999717180685e-10;

// The time of record `record` of an energy history's bytes.
double time_of(const std::vector<std::uint8_t>& en, std::size_t record)
{
    double t = 0;
    std::memcpy(&t, en.data() + 8 + 64 * record, 8);
    return t;
}

struct Snapshot {
    int cells[3] = {0, 0, 0};
    int precision = 0;
    double time = 0.0;
    std::vector<double> nodes[3];              // global node coordinates 0..n
    std::vector<std::vector<double>> blocks;  // 11 blocks, x fastest

    std::size_t at(int i, int j, int k) const
    {
        return i + static_cast<std::size_t>(cells[0] + 1) * (j + static_cast<std::size_t>(cells[1] + 1) * k);
    }
    double value(int block, int i, int j, int k) const { return blocks[block - 1][at(i, j, k)]; }
    // Cell centre c (cells 1..n) and node position of axis d.
    double centre(int d, int c) const { return 0.5 * (nodes[d][c] + nodes[d][c - 1]); }
    double node(int d, int i) const { return nodes[d][i]; }
    double width(int d, int c) const { return nodes[d][c] - nodes[d][c - 1]; }
};

Snapshot read_snapshot(const fs::path& file)
{
    const auto bytes = read_bytes(file);
    Snapshot s;
    std::size_t pos = 0;
    auto take = [&](void* out, std::size_t n) {
        if (pos + n > bytes.size()) throw std::runtime_error("snapshot too short: " + file.string());
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
    };
    take(s.cells, sizeof s.cells);
    take(&s.precision, sizeof s.precision);
    take(&s.time, sizeof s.time);
    for (int d = 0; d < 3; ++d) {
        s.nodes[d].resize(s.cells[d] + 1);
        take(s.nodes[d].data(), 8 * s.nodes[d].size());
    }
    const std::size_t points = static_cast<std::size_t>(s.cells[0] + 1) * (s.cells[1] + 1) * (s.cells[2] + 1);
    s.blocks.assign(11, std::vector<double>(points));
    for (auto& b : s.blocks) take(b.data(), 8 * points);
    if (pos != bytes.size()) throw std::runtime_error("snapshot longer than its header says: " + file.string());
    return s;
}

// A complete snapshot file of the given header, time 1, its nodes those of
// the uniform grid of the example's domain, every other value 1; without
// `field`, every element of the bx, by and bz blocks 0.
void write_snapshot(const fs::path& file, std::array<int, 3> cells, int precision, bool field = true)
{
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(cells.data()), 12);
    f.write(reinterpret_cast<const char*>(&precision), 4);
    const double one = 1.0, zero = 0.0;
    f.write(reinterpret_cast<const char*>(&one), 8);
    const double start[3] = {-20.0, -20.0, -30.0}, end[3] = {20.0, 20.0, 30.0};
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i <= cells[d]; ++i) {
            // As the program builds its grid: the step through single precision.
            const double node = i * (1.0 / static_cast<double>(static_cast<float>(cells[d]))) * (end[d] - start[d]) + start[d];
            f.write(reinterpret_cast<const char*>(&node), 8);
        }
    const std::size_t points = static_cast<std::size_t>(cells[0] + 1) * (cells[1] + 1) * (cells[2] + 1);
    for (std::size_t i = 0; i < 11 * points; ++i) {
        const bool is_field = i >= 5 * points && i < 8 * points;  // blocks 6 to 8
        f.write(reinterpret_cast<const char*>(!field && is_field ? &zero : &one), 8);
    }
}

// Every regular file of a data directory with its bytes.
std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& data)
{
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::directory_iterator(data))
        if (e.is_regular_file()) files[e.path().filename().string()] = read_bytes(e.path());
    return files;
}

// Runs prepared side by side, each with its run folder and the files its
// data directory held before it ran, for the cases that must leave them
// as they were.
struct PreparedRuns {
    std::vector<fs::path> dirs;
    std::vector<std::map<std::string, std::vector<std::uint8_t>>> before;
    std::vector<std::function<RunResult()>> runs;

    void add(const fs::path& dir, std::function<RunResult()> run)
    {
        dirs.push_back(dir);
        before.push_back(files_of(dir / "Data"));
        runs.push_back(std::move(run));
    }
};

// The names in which two states of a data directory differ.
std::string changed_files(const std::map<std::string, std::vector<std::uint8_t>>& before, const fs::path& data)
{
    const auto after = files_of(data);
    std::string changed;
    for (const auto& [name, bytes] : before)
        if (!after.count(name) || after.at(name) != bytes) changed += " " + name;
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) changed += " +" + name;
    return changed;
}

// What a restart that ends without starting must leave: the data directory
// as it was, and the reason, said on the console, in the deck report of
// the folder it was started in.
void expect_left_as_it_was(const fs::path& dir, const std::map<std::string, std::vector<std::uint8_t>>& before,
                           const RunResult& r, const std::string& said)
{
    EXPECT_EQ(changed_files(before, dir / "Data"), "");
    std::string line;
    for (const auto& l : split_lines(r.out))
        if (l.find(said) != std::string::npos) line = l;
    ASSERT_NE(line, "") << "the console does not say \"" << said << "\":\n" << r.out;
    const auto report = read_lines(dir / "deck.status");
    EXPECT_NE(std::find(report.begin(), report.end(), line), report.end()) << line;
    EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
}

void patch_double(const fs::path& file, std::uintmax_t offset, double value)
{
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(&value), 8);
}

void patch_time(const fs::path& file, double time) { patch_double(file, 16, time); }

// Element `index` (x fastest) of data block `block` (1 density, 2
// temperature, ...) of a 16 x 16 x 32 snapshot.
void patch_block(const fs::path& file, int block, std::uintmax_t index, double value)
{
    const std::uintmax_t points = 17ull * 17 * 33;
    patch_double(file, 48 + 8 * (16 + 16 + 32) + 8 * ((block - 1) * points + index), value);
}

double two_piece(double z) { return z <= 0.0 ? 1.0 - 2.0 * (gamma_ - 1.0) * z / gamma_ : 1.0; }

// A double as the program prints it: the shortest digits that read back.
std::string strings_of(double v)
{
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

fs::path fresh_run(const fs::path& dir, int processes, std::map<std::string, std::string> keys = {});

// A new folder holding the files of one fresh run of no steps, made once
// per test executable and copied for each use.
fs::path copy_of_fresh_run(const std::string& label)
{
    static const fs::path made = [] {
        auto dir = fresh_dir("fresh-template");
        fresh_run(dir, 1);
        return dir;
    }();
    auto dir = fresh_dir(label);
    fs::copy(made, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return dir;
}

// A fresh run of no steps in `dir` on the grid these tests assume (the
// example's); returns its first snapshot's path.
fs::path fresh_run(const fs::path& dir, int processes, std::map<std::string, std::string> keys)
{
    keys["nsteps"] = "0";
    keys.insert({{"nx", "16"}, {"ny", "16"}, {"nz", "32"}, {"x_start", "-20.0"}, {"x_end", "20.0"},
                 {"y_start", "-20.0"}, {"y_end", "20.0"}, {"z_start", "-30.0"}, {"z_end", "30.0"},
                 {"gamma", "1.6666666666666667"}});
    auto r = run_quor3d(dir, processes, deck_with(keys));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir / "Data" / "0000.qqqd";
}

}  // namespace

// The atmosphere is built upward through the column of processes, so splits
// along z (two, four and eight deep) must reproduce the serial file exactly.
TEST(FreshRun, FirstSnapshotIsTheSameBytesOnEveryProcessGrid)
{
    struct Grid {
        int processes;
        const char *px, *py, *pz;
    };
    const Grid grids[] = {{1, "0", "0", "0"}, {2, "0", "0", "0"}, {4, "1", "1", "4"}, {4, "0", "0", "0"},
                          {8, "0", "0", "0"}, {8, "1", "1", "8"}, {8, "2", "4", "1"}};
    std::vector<std::uint8_t> serial;
    for (const auto& g : grids) {
        auto dir = fresh_dir("identical");
        const auto file = fresh_run(dir, g.processes, {{"nprocx", g.px}, {"nprocy", g.py}, {"nprocz", g.pz}});
        const auto bytes = read_bytes(file);
        const std::string where = std::to_string(g.processes) + " processes, " + g.px + "x" + g.py + "x" + g.pz;
        ASSERT_EQ(bytes.size(), 48u + 8u * (16 + 16 + 32) + 88u * 17 * 17 * 33) << where;
        if (serial.empty()) serial = bytes;
        EXPECT_TRUE(bytes == serial) << where;
    }
}

// Recomputed from the file alone: between interior layers the pressure
// difference balances gravity on the thickness-weighted mean density, the
// temperature follows the profile, and the thin layers above are floored.
TEST(FreshRun, FirstSnapshotHoldsTheHydrostaticAtmosphere)
{
    auto dir = fresh_dir("balance");
    const Snapshot s = read_snapshot(fresh_run(dir, 4));
    ASSERT_EQ(s.precision, 8);
    EXPECT_EQ(s.time, 0.0);
    const int nz = s.cells[2];
    int balanced_layers = 0, floored_layers = 0;
    for (int k = 1; k <= nz; ++k) {
        for (int j = 1; j <= s.cells[1]; ++j)
            for (int i = 1; i <= s.cells[0]; ++i) {
                const double t = s.value(2, i, j, k);
                ASSERT_NEAR(t, two_piece(s.centre(2, k)), 1e-13 * t) << k;
                ASSERT_EQ(s.value(1, i, j, k), s.value(1, 1, 1, k)) << "not horizontally uniform at " << k;
            }
        const double rho = s.value(1, 1, 1, k);
        if (s.centre(2, k) < 0) ASSERT_GT(rho, floor_density) << k;
        if (rho == floor_density) {
            ++floored_layers;
            continue;
        }
        ASSERT_GT(rho, floor_density) << k;
        ASSERT_EQ(floored_layers, 0) << "an unfloored layer above a floored one at " << k;
        if (k < 2) continue;
        const double r0 = s.value(1, 1, 1, k - 1);
        const double p0 = r0 * s.value(2, 1, 1, k - 1), p1 = rho * s.value(2, 1, 1, k);
        const double gradient = (p1 - p0) / (s.centre(2, k) - s.centre(2, k - 1));
        const double weight =
            -(rho * s.width(2, k) + r0 * s.width(2, k - 1)) / (s.width(2, k) + s.width(2, k - 1));
        EXPECT_NEAR(gradient, weight, 1e-12 * std::abs(weight)) << "layers " << k - 1 << ", " << k;
        ++balanced_layers;
    }
    EXPECT_GT(balanced_layers, nz / 2);
    EXPECT_GT(floored_layers, 0);  // the example's thin upper layers reach the floor
}

// A fresh run's first snapshot, given a later time and number, restarted on
// another process count: the time carries over, the tube is added as its
// formulas say, and the run log, the energy history and the numbering go on.
TEST(Restart, RoundTripAddsTheTubeAndContinuesTheRun)
{
    auto dir = fresh_dir("round-trip");
    const auto first = fresh_run(dir, 2);
    const auto data = dir / "Data";
    const auto fresh_log = read_lines(data / "quor3d.dat");
    const auto fresh_en = read_bytes(data / "en.dat");
    ASSERT_EQ(fresh_en.size(), 8u + 64u);
    fs::copy_file(first, data / "0003.qqqd");
    patch_time(data / "0003.qqqd", 3.25);

    auto r = run_quor3d(dir, 4,
                        deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"}, {"t_end", "100.0"},
                                   {"dt_snapshots", "1.0"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" Equilibrium run OK, starting main loop"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(data / "0005.qqqd"));

    // Energy history: one more record, no second header.
    const auto en = read_bytes(data / "en.dat");
    ASSERT_EQ(en.size(), 8u + 2 * 64u);
    EXPECT_TRUE(std::equal(fresh_en.begin(), fresh_en.end(), en.begin()));
    EXPECT_EQ(time_of(en, 1), 3.25);

    // Run log: the earlier lines first, then the restart banner.
    const auto log = read_lines(data / "quor3d.dat");
    ASSERT_GT(log.size(), fresh_log.size() + 2);
    EXPECT_TRUE(std::equal(fresh_log.begin(), fresh_log.end(), log.begin()));
    EXPECT_EQ(log[fresh_log.size()], " *********************");
    EXPECT_TRUE(starts_with(log[fresh_log.size() + 1], " Restarted from output 3")) << log[fresh_log.size() + 1];

    const Snapshot before = read_snapshot(first);
    const Snapshot after = read_snapshot(data / "0004.qqqd");
    EXPECT_EQ(after.time, 3.25);

    // Interior positions only: the boundary pass after the tube rewrites the
    // faces and ghost layers by its own rules.
    const int nx = before.cells[0], ny = before.cells[1], nz = before.cells[2];
    double deepest_drop = 0;
    for (int k = 1; k < nz; ++k)
        for (int j = 1; j < ny; ++j)
            for (int i = 1; i < nx; ++i) {
                const double xc = before.centre(0, i), yc = before.centre(1, j), zc = before.centre(2, k);
                const double xb = before.node(0, i), zb = before.node(2, k);
                const double hb = zb + 20, hc = zc + 20;
                const double rb2 = xc * xc + hb * hb, rc2 = xc * xc + hc * hc;
                const double e4 = std::exp(-((yc - 5) * (yc - 5) + rb2)), e5 = std::exp(-((yc + 5) * (yc + 5) + rb2));
                auto added = [&](int block) { return after.value(block, i, j, k) - before.value(block, i, j, k); };
                ASSERT_NEAR(added(6), 2.1 * hc * std::exp(-rc2 / 12.25) + (e5 - e4) * hb, 1e-12) << i << " " << j << " " << k;
                ASSERT_NEAR(added(7), 7 * std::exp(-rb2 / 12.25), 1e-12);
                ASSERT_NEAR(added(8), -2.1 * xc * std::exp(-rb2 / 12.25) + (e4 - e5) * xc, 1e-12);
                const double ey = std::exp(-yc * yc / 400);
                ASSERT_NEAR(added(5), std::exp(-std::sqrt(xb * xb + hb * hb) / 12.25) * std::pow(0.01, ey), 1e-12);
                ASSERT_EQ(added(3), 0.0);
                ASSERT_EQ(added(4), 0.0);
                if (zc >= 0) continue;  // the floored layers above
                const double deficit = 24.5 * std::exp(-2 * rc2 / 12.25) * (0.09 * rc2 + 0.44875);
                const double rho0 = before.value(1, i, j, k), p0 = rho0 * before.value(2, i, j, k);
                const double rho1 = after.value(1, i, j, k), p1 = rho1 * after.value(2, i, j, k);
                ASSERT_NEAR(p1, p0 - deficit, 1e-12 * p0) << i << " " << j << " " << k;
                ASSERT_NEAR(rho1, rho0 * (1 - deficit / p0 * ey), 1e-12 * rho0);
                deepest_drop = std::max(deepest_drop, deficit / p0 * ey);
            }
    EXPECT_GT(deepest_drop, 0.05);  // the grid reaches into the tube
}

// A restart file that is missing, cut short, made for other dimensions or
// another precision, or written on another grid of the same cell counts, is
// refused: the console names the file and the reason, the deck report in
// the run folder repeats it, the job fails, and nothing in the data
// directory changes (its run log, energy history and its copy of the
// earlier run's deck included).
TEST(Restart, RefusesFilesThatDoNotMatch)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const auto valid = [&](const fs::path& f) { write_snapshot(f, {16, 16, 32}, 8); };
    // Node i of axis d (0 x, 1 y, 2 z) of the fresh run's snapshot and its
    // companion, copied as 0003, the node moved.
    const auto moved_node = [](int d, int i, double at) {
        return [=](const fs::path& f) {
            fs::copy_file(f.parent_path() / "0000.qqqd", f);
            fs::copy_file(f.parent_path() / "0000.resume", f.parent_path() / "0003.resume");
            const int before[3] = {0, 17, 34};
            patch_double(f, 24 + 8 * (before[d] + i), at);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string said;  // after "Cannot restart: Data/0003.qqqd "
    };
    const std::array<int, 3> deck_cells{16, 16, 32};
    const std::uintmax_t full = 48 + 8 * (16 + 16 + 32) + 88ull * 17 * 17 * 33;
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "does not exist"},
        {"other dimensions", [](const fs::path& f) { write_snapshot(f, {16, 16, 16}, 8); },
         "holds 16 x 16 x 16 cells, the deck asks for 16 x 16 x 32"},
        {"precision 4", [&](const fs::path& f) { write_snapshot(f, deck_cells, 4); }, "stores reals of 4 bytes, this code uses 8"},
        {"other dimensions and precision", [](const fs::path& f) { write_snapshot(f, {8, 16, 32}, 4); },
         "holds 8 x 16 x 32 cells"},
        {"one value short",
         [&](const fs::path& f) {
             write_snapshot(f, deck_cells, 8);
             fs::resize_file(f, full - 8);
         },
         "holds " + std::to_string(full - 8) + " bytes, its header says " + std::to_string(full)},
        {"header only",
         [&](const fs::path& f) {
             write_snapshot(f, deck_cells, 8);
             fs::resize_file(f, 24);
         },
         "holds 24 bytes, its header says"},
        {"shorter than a header",
         [&](const fs::path& f) {
             write_snapshot(f, deck_cells, 8);
             fs::resize_file(f, 20);
         },
         "holds 20 bytes, too few for a header"},
        {"time not a number", [&](const fs::path& f) { valid(f); patch_time(f, nan); }, "holds the time nan"},
        {"infinite time", [&](const fs::path& f) { valid(f); patch_time(f, -inf); }, "holds the time -inf"},
        {"another domain, with its companion", moved_node(0, 0, -40.0),
         "was written on another grid: its x node 0 lies at -40 where the deck's grid has -20"},
        {"the last z node", moved_node(2, 32, 30.5),
         "was written on another grid: its z node 32 lies at 30.5 where the deck's grid has 30"},
        {"a y node inside", moved_node(1, 5, -7.5 + 1e-12),
         "was written on another grid: its y node 5 lies at -7.499999999999"},
    };
    PreparedRuns prepared;
    for (const auto& c : cases) {
        auto dir = copy_of_fresh_run("refused");
        c.prepare(dir / "Data" / "0003.qqqd");
        prepared.add(dir, [dir] {
            return run_quor3d(dir, 2, deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"}}));
        });
    }
    const auto results = run_concurrently(prepared.runs, 4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(results[i].status, 0);
        expect_left_as_it_was(prepared.dirs[i], prepared.before[i], results[i], " Cannot restart: Data/0003.qqqd " + cases[i].said);
    }
}

// A snapshot whose blocks hold a value no state can have (not a finite
// number, or a density or temperature at or below zero) is refused before
// anything in the data directory changes, naming the file, the block and
// its first bad node in the file's order, whatever the process grid.
TEST(Restart, UnusableStateIsRefusedChangingNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    static const fs::path made = [] {
        // An earlier run with every file a restart continues.
        auto dir = fresh_dir("unusable-template");
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "2"}, {"obs", "T"}, {"dt_snapshots", "1.0e6"}}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return dir;
    }();
    struct Bad {
        int block;
        std::uintmax_t index;
        double value;
    };
    struct Case {
        const char* name;
        std::vector<Bad> bad;
        std::string said;  // what the console says
    };
    const Case cases[] = {
        {"NaN in vx", {{3, 17 * 17 * 20 + 5, nan}}, "holds vx = nan at node (5, 0, 20), the first value of its vx block"},
        {"negative temperature", {{2, 17 * 17 * 30 + 17 * 3 + 2, -0.5}, {2, 17 * 17 * 31, -1.0}},
         "holds temperature = -0.5 at node (2, 3, 30), the first value of its temperature block"},
        {"density not a number", {{1, 17 * 17 * 20 + 5, nan}}, "holds rho = nan at node (5, 0, 20)"},
        {"zero density", {{1, 0, 0.0}}, "holds rho = 0 at node (0, 0, 0)"},
        {"negative density at the last node", {{1, 17 * 17 * 33 - 1, -1.0}}, "holds rho = -1 at node (16, 16, 32)"},
        {"infinite temperature", {{2, 17 * 17 * 16 + 17 * 8 + 8, inf}}, "holds temperature = inf at node (8, 8, 16)"},
        {"infinite bz and a NaN vy: the earlier block is named", {{8, 17 * 17 * 2, -inf}, {4, 17 * 17 * 30, nan}},
         "holds vy = nan at node (0, 0, 30)"},
        {"NaN in bz alone, on the last process's block", {{8, 17 * 17 * 31 + 17 * 16 + 3, nan}},
         "holds bz = nan at node (3, 16, 31), the first value of its bz block"},
    };
    const int counts[] = {1, 4};
    PreparedRuns prepared;
    for (const auto& c : cases)
        for (int processes : counts) {
            auto dir = fresh_dir("unusable");
            fs::copy(made, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            fs::copy_file(dir / "Data" / "0001.qqqd", dir / "Data" / "0003.qqqd");
            for (const Bad& b : c.bad) patch_block(dir / "Data" / "0003.qqqd", b.block, b.index, b.value);
            prepared.add(dir, [dir, processes] {
                return run_quor3d(dir, processes,
                                  deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "2"}, {"obs", "T"}}));
            });
        }
    const auto results = run_concurrently(prepared.runs, 4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Case& c = cases[i / std::size(counts)];
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(counts[i % std::size(counts)]) + " processes");
        const RunResult& r = results[i];
        EXPECT_NE(r.status, 0);
        expect_left_as_it_was(prepared.dirs[i], prepared.before[i], r, " Cannot restart: Data/0003.qqqd " + c.said);
    }
}

// A restored state too thin or too cold for the tube's pressure deficit
// would run on with negative temperatures: it is refused before the first
// step, with the number of cells concerned (each counted once, whatever the
// process grid).
TEST(Restart, TubeThatLeavesNoPressureIsRefused)
{
    // Density and temperature 1 everywhere: the gas pressure is 1; no field,
    // so the restart adds the tube.
    int expected = 0;
    for (int i = 0; i <= 16; ++i)
        for (int k = 0; k <= 32; ++k) {
            const double x = -20.0 + 2.5 * (i - 0.5), z = -30.0 + 1.875 * (k - 0.5);
            const double rc2 = x * x + (z + 20) * (z + 20);
            expected += 24.5 * std::exp(-2 * rc2 / 12.25) * (0.09 * rc2 + 0.44875) >= 1.0 ? 17 : 0;
        }
    ASSERT_GT(expected, 0);
    for (int processes : {1, 4}) {
        auto dir = copy_of_fresh_run("cold-tube");
        const auto data = dir / "Data";
        write_snapshot(data / "0003.qqqd", {16, 16, 32}, 8, false);
        const auto before = files_of(data);
        auto r = run_quor3d(dir, processes, deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"}}));
        SCOPED_TRACE(std::to_string(processes) + " processes");
        EXPECT_NE(r.status, 0);
        expect_left_as_it_was(dir, before, r, " in " + std::to_string(expected) + " cells of the restored state");
    }
}

TEST(Restart, RefusesSnapshotNumbersWithoutAFourDigitName)
{
    auto dir = copy_of_fresh_run("refused-number");
    auto r = run_quor3d(dir, 1, deck_with({{"restart", "T"}, {"restart_snapshot", "10000"}, {"nsteps", "0"}}));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("snapshot number 10000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
}

// A directory in the restart snapshot's place is refused before any
// collective read (there it would hang 4- and 8-process jobs), on every
// process count, naming the file.
TEST(Restart, SnapshotThatIsNotARegularFileIsRefusedOnEveryProcessCount)
{
    const int counts[] = {1, 2, 4, 8};
    PreparedRuns prepared;
    for (int processes : counts) {
        auto dir = copy_of_fresh_run("directory");
        fs::create_directory(dir / "Data" / "0003.qqqd");
        prepared.add(dir, [dir, processes] {
            return run_quor3d(dir, processes, deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"}}));
        });
    }
    const auto results = run_concurrently(prepared.runs, 2);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const RunResult& r = results[i];
        SCOPED_TRACE(std::to_string(counts[i]) + " processes");
        EXPECT_NE(r.status, 0);
        expect_left_as_it_was(prepared.dirs[i], prepared.before[i], r, " Cannot restart: Data/0003.qqqd is not a regular file");
    }
}

// A snapshot that holds a field is a run to be continued: its field comes
// back as it was, with no second tube, and the tube's pressure check (for a
// tube that is not added) does not apply.
TEST(Restart, SnapshotWithAFieldIsContinuedAsItStands)
{
    auto dir = copy_of_fresh_run("continued");
    const auto data = dir / "Data";
    auto tube = run_quor3d(dir, 2,
                           deck_with({{"restart", "T"}, {"restart_snapshot", "0"}, {"nsteps", "2"}, {"dt_snapshots", "1.0e6"}}));
    ASSERT_EQ(tube.status, 0) << tube.out << tube.err;
    EXPECT_NE(tube.out.find(" Restart from Data/0000.qqqd: it holds no magnetic field, the flux tube is added"),
              std::string::npos) << tube.out;

    auto r = run_quor3d(dir, 4, deck_with({{"restart", "T"}, {"restart_snapshot", "1"}, {"nsteps", "0"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string note = " Restart from Data/0001.qqqd: it holds a magnetic field, continued as it stands";
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
    const auto log = read_lines(data / "quor3d.dat");
    EXPECT_NE(std::find(log.begin(), log.end(), note), log.end());

    // The field at every interior node, and so its largest magnitude, as
    // the snapshot held it.
    const Snapshot given = read_snapshot(data / "0001.qqqd");
    const Snapshot written = read_snapshot(data / "0002.qqqd");
    EXPECT_EQ(written.time, given.time);
    double largest_given = 0, largest_written = 0;
    for (int k = 1; k < given.cells[2]; ++k)
        for (int j = 1; j < given.cells[1]; ++j)
            for (int i = 1; i < given.cells[0]; ++i) {
                double b2_given = 0, b2_written = 0;
                for (int block = 6; block <= 8; ++block) {
                    ASSERT_EQ(written.value(block, i, j, k), given.value(block, i, j, k)) << block << " " << i << " " << j << " " << k;
                    b2_given += given.value(block, i, j, k) * given.value(block, i, j, k);
                    b2_written += written.value(block, i, j, k) * written.value(block, i, j, k);
                }
                largest_given = std::max(largest_given, b2_given);
                largest_written = std::max(largest_written, b2_written);
            }
    EXPECT_GT(largest_given, 1.0);
    EXPECT_EQ(largest_written, largest_given);

    // Density and temperature 1 with a field: no tube, so no deficit to check.
    write_snapshot(data / "0003.qqqd", {16, 16, 32}, 8, true);
    auto cold = run_quor3d(dir, 2, deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"}}));
    EXPECT_EQ(cold.status, 0) << cold.out << cold.err;
}

// The tube is added only when no process holds any field: one nonzero by
// element in the block of one process other than 0 makes a run to be
// continued, its field as it was.
TEST(Restart, FieldInOneProcessBlockAloneIsContinued)
{
    auto dir = copy_of_fresh_run("one-element");
    const auto data = dir / "Data";
    fs::copy_file(data / "0000.qqqd", data / "0003.qqqd");
    // Node (8, 8, 20) of a grid split 1 x 1 x 4: the third process's block.
    patch_block(data / "0003.qqqd", 7, 8 + 17 * (8 + 17 * 20), 0.25);
    auto r = run_quor3d(dir, 4, deck_with({{"restart", "T"}, {"restart_snapshot", "3"}, {"nsteps", "0"},
                                           {"nprocx", "1"}, {"nprocy", "1"}, {"nprocz", "4"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" Restart from Data/0003.qqqd: it holds a magnetic field, continued as it stands"),
              std::string::npos) << r.out;
    const Snapshot given = read_snapshot(data / "0003.qqqd");
    const Snapshot written = read_snapshot(data / "0004.qqqd");
    for (int block = 6; block <= 8; ++block) EXPECT_TRUE(written.blocks[block - 1] == given.blocks[block - 1]) << block;
}

// The energy history of a restart ends at the snapshot's time before the
// restart's records follow: the records of an abandoned continuation, and a
// record torn by a full disk, are dropped and counted.
TEST(Restart, EnergyHistoryIsCutBackToTheSnapshotTime)
{
    static const fs::path made = [] {
        auto dir = fresh_dir("history-template");
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "6"}, {"dt_snapshots", "0.3"}, {"t_end", "100.0"}}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return dir;
    }();
    const auto original = read_bytes(made / "Data" / "en.dat");
    ASSERT_EQ(original.size(), 8u + 7 * 64u);
    const auto snapshot_file = [](int number) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.qqqd", number);
        return std::string(name);
    };
    int last = 0;
    while (fs::exists(made / "Data" / snapshot_file(last + 1))) ++last;
    ASSERT_GE(last, 2);

    struct Case {
        const char* name;
        int snapshot;
        std::size_t torn_bytes;  // appended: the start of a record
    };
    const Case cases[] = {{"continued after the restart time", 1, 0}, {"torn last record", last, 20}};
    std::vector<fs::path> dirs;
    std::vector<std::function<RunResult()>> runs;
    for (const Case& c : cases) {
        auto dir = fresh_dir("history");
        fs::copy(made, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        remove_snapshots_after(dir / "Data", c.snapshot);
        if (c.torn_bytes > 0) {
            std::ofstream en(dir / "Data" / "en.dat", std::ios::binary | std::ios::app);
            en.write(reinterpret_cast<const char*>(original.data()) + 8, static_cast<std::streamsize>(c.torn_bytes));
        }
        dirs.push_back(dir);
        const std::string number = std::to_string(c.snapshot);
        runs.push_back([dir, number] {
            return run_quor3d(dir, 2, deck_with({{"restart", "T"}, {"restart_snapshot", number}, {"nsteps", "2"},
                                                 {"dt_snapshots", "0.3"}, {"t_end", "100.0"}}));
        });
    }
    const auto results = run_concurrently(runs, 2);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const RunResult& r = results[n];
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const double restart_time = read_snapshot(made / "Data" / snapshot_file(c.snapshot)).time;
        std::size_t kept = 0;
        while (kept < 7 && time_of(original, kept) <= restart_time) ++kept;
        const std::size_t dropped = 7 - kept, dropped_bytes = 64 * dropped + c.torn_bytes;
        EXPECT_EQ(dropped == 0, c.torn_bytes > 0);

        // Header and kept records as they were, then one record per step of
        // the restart from its time on, at the 64-byte stride.
        const auto en = read_bytes(dirs[n] / "Data" / "en.dat");
        ASSERT_EQ(en.size(), 8 + 64 * (kept + 3));
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 8 + 64 * kept, en.begin()));
        EXPECT_EQ(time_of(en, kept), restart_time);
        for (std::size_t i = 1; i < kept + 3; ++i) EXPECT_LE(time_of(en, i - 1), time_of(en, i)) << i;

        const std::string said = "dropped " + std::to_string(dropped) + " records and " + std::to_string(dropped_bytes) + " bytes";
        EXPECT_NE(r.out.find("Energy history Data/en.dat: kept " + std::to_string(kept) + " records"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        EXPECT_NE(read_text(dirs[n] / "Data" / "quor3d.dat").find(said), std::string::npos);
    }
}

// Bytes out of step in the middle of the energy history (a disk that filled
// during a write, then a run that appended after the torn record): what is
// kept ends there, and the restart says where its history has a gap.
TEST(Restart, TornRecordInTheMiddleOfTheHistoryIsReported)
{
    auto dir = fresh_dir("torn-middle");
    auto r0 = run_quor3d(dir, 2, deck_with({{"nsteps", "6"}, {"dt_snapshots", "1.0e6"}, {"t_end", "100.0"}}));
    ASSERT_EQ(r0.status, 0) << r0.out << r0.err;
    const auto data = dir / "Data";
    const auto original = read_bytes(data / "en.dat");
    ASSERT_EQ(original.size(), 8u + 7 * 64u);
    std::vector<std::uint8_t> torn(original.begin(), original.begin() + 8 + 4 * 64);
    torn.insert(torn.end(), 20, 0xff);
    torn.insert(torn.end(), original.begin() + 8 + 4 * 64, original.end());
    {
        std::ofstream en(data / "en.dat", std::ios::binary | std::ios::trunc);
        en.write(reinterpret_cast<const char*>(torn.data()), static_cast<std::streamsize>(torn.size()));
    }
    auto r = run_quor3d(dir, 2, deck_with({{"restart", "T"}, {"restart_snapshot", "1"}, {"nsteps", "0"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Energy history Data/en.dat: kept 4 records up to the restart time " +
                         strings_of(time_of(original, 6)) + ", dropped 3 records and 212 bytes"),
              std::string::npos) << r.out;
    const std::string gap = " Energy history Data/en.dat: it holds no records between time " + strings_of(time_of(original, 3)) +
                            " and the restart time " + strings_of(time_of(original, 6)) + " (the record at byte 264 is torn)";
    EXPECT_NE(r.out.find(gap), std::string::npos) << r.out;
    const auto log = read_lines(data / "quor3d.dat");
    EXPECT_NE(std::find(log.begin(), log.end(), gap), log.end());
}

namespace {

// An earlier run of the example's atmosphere to t = 6 on 2 processes:
// snapshots every 1.0 with their companions, observables file 0001 at 5.
// Made once.
const fs::path& series_run()
{
    static const fs::path made = [] {
        auto dir = fresh_dir("series-template");
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "-1"}, {"t_end", "6.0"}, {"dt_snapshots", "1.0"}, {"obs", "T"}}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return dir;
    }();
    return made;
}

int last_snapshot(const fs::path& data)
{
    int last = -1;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".qqqd") last = std::max(last, std::stoi(e.path().stem().string()));
    return last;
}

std::string four(int n)
{
    char name[8];
    std::snprintf(name, sizeof name, "%04d", n);
    return name;
}

}  // namespace

// A restart from snapshot N beside whole snapshots numbered after it (a run
// that went on from N) would make one series of two runs: it is refused
// before it changes anything, naming them and the observables files of
// later times. Observables files alone after N are what a run killed after
// writing them leaves, and do not refuse it. A restart from a snapshot at
// or past t_end has nothing to do: it says so and ends with success,
// leaving the directory as it was.
TEST(Restart, LaterSnapshotsOrAReachedEndLeaveTheDirectoryAsItWas)
{
    const fs::path data0 = series_run() / "Data";
    const int last = last_snapshot(data0);
    ASSERT_GE(last, 6);
    ASSERT_TRUE(fs::exists(data0 / "0001.q3d_obs"));
    ASSERT_FALSE(fs::exists(data0 / "0002.q3d_obs"));
    const double time2 = read_snapshot(data0 / "0002.qqqd").time, time_last = read_snapshot(data0 / four(last).append(".qqqd")).time;
    ASSERT_LT(time2, 5.0);
    ASSERT_GE(time_last, 6.0);

    struct Case {
        const char* name;
        int from;
        bool later_removed;  // the snapshots after `from` and their companions
        const char* t_end;
        int status;
        std::string said;    // "" for a restart that goes on
    };
    const std::string later = " Cannot restart from Data/0002.qqqd: the data directory Data holds snapshots 0003 to " +
                              four(last) + " and observables files 0001 of a run that went on from it; remove them "
                              "or restart from " + four(last);
    const Case cases[] = {
        {"later snapshots", 2, false, "6.0", 1, later},
        {"later snapshots and an earlier t_end", 2, false, "1.5", 1, later},
        {"later observables file alone", 2, true, "6.0", 0, ""},
        {"the last snapshot at t_end", last, false, "6.0", 0,
         " Restart from Data/" + four(last) + ".qqqd: its time " + strings_of(time_last) +
             " has already reached t_end = 6 - nothing to do, the data directory is left as it was"},
        {"an earlier t_end", 2, true, "1.5", 0,
         " Restart from Data/0002.qqqd: its time " + strings_of(time2) + " has already reached t_end = 1.5"},
    };
    PreparedRuns prepared;
    for (const Case& c : cases) {
        auto dir = fresh_dir("later");
        fs::copy(series_run(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        if (c.later_removed) remove_snapshots_after(dir / "Data", c.from);
        prepared.add(dir, [dir, c] {
            return run_quor3d(dir, 2, deck_with({{"restart", "T"}, {"restart_snapshot", std::to_string(c.from)},
                                                 {"nsteps", "1"}, {"t_end", c.t_end}, {"dt_snapshots", "1.0"}, {"obs", "T"}}));
        });
    }
    const auto results = run_concurrently(prepared.runs, 4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const RunResult& r = results[i];
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (!c.said.empty()) {
            expect_left_as_it_was(prepared.dirs[i], prepared.before[i], r, c.said);
            continue;
        }
        // The continuation goes on and writes its own next snapshot.
        EXPECT_NE(r.out.find("Equilibrium run OK"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Cannot"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(prepared.dirs[i] / "Data" / "0003.qqqd"));
        EXPECT_TRUE(fs::exists(prepared.dirs[i] / "Data" / "0003.resume"));
    }
}

namespace {

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Recomputes a companion's checksum, its last 8 bytes, from every byte
// before them: a companion changed as a run that wrote those values would
// have written it.
void reseal(const fs::path& companion)
{
    auto bytes = read_bytes(companion);
    const std::size_t length = bytes.size() - 8;
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < length / 8; ++k) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + 8 * k, 8);
        sum += mix(k ^ mix(word));
    }
    const std::uint64_t checksum = mix(sum + length);
    std::fstream f(companion, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(length));
    f.write(reinterpret_cast<const char*>(&checksum), 8);
}

void flip_bit(const fs::path& file, std::uintmax_t offset, int bit)
{
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    c = static_cast<char>(c ^ (1 << bit));
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(c);
}

// A run with a field whose last snapshot 0001 has its companion: the tube
// added to the fresh atmosphere, 3 steps with the observables on and the
// top face open, on 2 processes; or `observing` off. Made once each.
std::map<std::string, std::string> companion_keys(bool observing)
{
    return {{"obs", observing ? "T" : "F"}, {"zbc_back", "open"}, {"farfield", "T"}, {"dt_snapshots", "1.0e6"},
            {"t_end", "100.0"}, {"restart", "T"}};
}

const fs::path& companion_run(bool observing)
{
    static std::map<bool, fs::path> made;
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    if (auto it = made.find(observing); it != made.end()) return it->second;
    auto dir = copy_of_fresh_run(observing ? "companion-obs" : "companion");
    auto keys = companion_keys(observing);
    keys["restart_snapshot"] = "0";
    keys["nsteps"] = "3";
    auto r = run_quor3d(dir, 2, deck_with(keys));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return made.emplace(observing, dir).first->second;
}

}  // namespace

// A companion that does not hold what the run that wrote it held (a bit
// flipped anywhere, a field patched with a valid checksum, a companion of
// the same snapshot written with other deck settings) gives the notice and
// a continuation from the snapshot alone, never a silent difference. One
// whose checksum holds but whose state no run can have (a NaN in the
// energy, p_visc, the observables sums or the layers beyond the open face)
// is refused naming it, every file of the data directory as it was.
TEST(Restart, DamagedCompanionGivesTheNoticeOrIsRefused)
{
    const fs::path& run = companion_run(true);
    const fs::path companion0 = run / "Data" / "0001.resume";
    const auto bytes0 = read_bytes(companion0);
    ASSERT_GT(bytes0.size(), 96u);
    std::int32_t processes[3];
    std::memcpy(processes, bytes0.data() + 20, 12);
    const std::size_t blocks = static_cast<std::size_t>(processes[0]) * processes[1] * processes[2];
    ASSERT_EQ(blocks, 2u);
    const std::size_t cells = 20 * 20 * 36, interior = 16 * 16 * 32;
    const std::size_t energy = 96 + 16 * blocks, p_visc = energy + 8 * cells, sums = p_visc + 8 * cells,
                      beyond = sums + 7 * 8 * interior, size = bytes0.size();
    ASSERT_GT(size, beyond + 16);

    enum Outcome { exact, damaged, other_snapshot, other_settings, refused };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;  // of the companion
        std::map<std::string, std::string> keys;       // of the continuation's deck
        Outcome outcome;
        std::string said;  // for a refusal, after "Cannot restart: Data/0001.resume "
        bool observing = true;
    };
    const auto flip = [](std::uintmax_t offset) { return [=](const fs::path& f) { flip_bit(f, offset, 3); }; };
    const auto sealed = [](std::uintmax_t offset, double value) {
        return [=](const fs::path& f) {
            patch_double(f, offset, value);
            reseal(f);
        };
    };
    const auto sealed_word = [](std::uintmax_t offset, std::uint64_t x) {
        return [=](const fs::path& f) {
            flip_bit(f, offset, 0);
            if (x != 1) flip_bit(f, offset, 1);
            reseal(f);
        };
    };
    double time = 0;
    std::memcpy(&time, bytes0.data() + 32, 8);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"intact", [](const fs::path&) {}, {}, exact, ""},
        {"bit flipped in the time", flip(33), {}, damaged, ""},
        {"in the fingerprint", flip(41), {}, damaged, ""},
        {"in the step", flip(48), {}, damaged, ""},
        {"in the snapshot schedule", flip(57), {}, damaged, ""},
        {"in the next snapshot's number", flip(64), {}, damaged, ""},
        {"in the observables' number", flip(72), {}, damaged, ""},
        {"in the observables' schedule", flip(84), {}, damaged, ""},
        {"in the heating totals", flip(96 + 8 + 2), {}, damaged, ""},
        {"in the energy", flip(energy + 8 * 4000 + 5), {}, damaged, ""},
        {"in p_visc", flip(p_visc + 8 * 9000 + 6), {}, damaged, ""},
        {"in the observables sums", flip(sums + 8 * (3 * interior + 77) + 1), {}, damaged, ""},
        {"in the layers beyond the open face", flip(beyond + 8 * 30 + 7), {}, damaged, ""},
        {"in the flag of the sums", flip(68), {}, damaged, ""},
        {"in the open faces", flip(76), {}, damaged, ""},
        {"in the settings' fingerprint", flip(size - 16), {}, damaged, ""},
        {"in the checksum", flip(size - 3), {}, damaged, ""},
        {"cut short", [=](const fs::path& f) { fs::resize_file(f, size - 8); }, {}, damaged, ""},
        {"time one unit in the last place later, sealed", sealed(32, std::nextafter(time, 1e300)), {}, other_snapshot, ""},
        {"fingerprint changed, sealed", sealed_word(40, 1), {}, other_snapshot, ""},
        {"next snapshot's number changed, sealed", sealed_word(64, 1), {}, other_snapshot, ""},
        {"settings' fingerprint changed, sealed", sealed_word(size - 16, 1), {}, other_settings, ""},
        {"continued without the observables", [](const fs::path&) {}, {{"obs", "F"}}, other_settings, ""},
        {"written without the observables, continued with them", [](const fs::path&) {}, {{"obs", "T"}},
         other_settings, "", false},
        {"continued with another snapshot interval", [](const fs::path&) {}, {{"dt_snapshots", "0.5"}}, other_settings, ""},
        {"continued with another viscosity", [](const fs::path&) {}, {{"visc2", "0.25"}}, other_settings, ""},
        {"NaN in the energy, sealed", sealed(energy + 8 * (20 * 20 * 10 + 20 * 7 + 5), nan), {}, refused,
         "holds energy = nan at cell (4, 6, 9)"},
        {"zero energy, sealed", sealed(energy, 0.0), {}, refused, "holds energy = 0 at cell (-1, -1, -1)"},
        {"NaN in p_visc, sealed", sealed(p_visc + 8 * (cells - 1), nan), {}, refused,
         "holds p_visc = nan at cell (18, 18, 34)"},
        {"NaN in the observables sums, sealed", sealed(sums + 8 * (5 * interior + 100), nan), {}, refused,
         "holds observables sums that are not finite numbers"},
        {"NaN beyond the open face, sealed", sealed(beyond + 8 * 30, nan), {}, refused,
         "holds rho values beyond the faces that no state can have"},
    };

    PreparedRuns prepared;
    for (const Case& c : cases) {
        auto dir = fresh_dir("damaged");
        fs::copy(companion_run(c.observing), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        c.change(dir / "Data" / "0001.resume");
        auto keys = companion_keys(c.observing);
        keys["restart_snapshot"] = "1";
        keys["nsteps"] = "2";
        for (const auto& [k, v] : c.keys) keys[k] = v;
        prepared.add(dir, [dir, keys] { return run_quor3d(dir, 2, deck_with(keys)); });
    }
    const auto results = run_concurrently(prepared.runs, 4);
    const fs::path reference = prepared.dirs[0] / "Data";
    ASSERT_EQ(results[0].status, 0) << results[0].out;
    ASSERT_NE(results[0].out.find(" Restart from Data/0001.qqqd: continued exactly from step 3 with its companion Data/0001.resume"),
              std::string::npos)
        << results[0].out;

    const std::string alone = "continued from the snapshot alone, so results differ from an uninterrupted run in the last digits";
    const std::map<Outcome, std::string> notice = {
        {damaged, " Restart from Data/0001.qqqd: its companion Data/0001.resume is damaged (not the length or checksum of a "
                  "whole companion); " + alone},
        {other_snapshot, " Restart from Data/0001.qqqd: no companion Data/0001.resume matches it; " + alone},
        {other_settings, " Restart from Data/0001.qqqd: its companion Data/0001.resume was written with other deck settings; " +
                             alone}};
    for (std::size_t i = 1; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const RunResult& r = results[i];
        const fs::path data = prepared.dirs[i] / "Data";
        if (c.outcome == refused) {
            EXPECT_NE(r.status, 0);
            expect_left_as_it_was(prepared.dirs[i], prepared.before[i], r, " Cannot restart: Data/0001.resume " + c.said);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("continued exactly"), std::string::npos) << r.out;
        int said = 0;
        for (const auto& l : split_lines(r.out)) said += l == notice.at(c.outcome) ? 1 : 0;
        EXPECT_EQ(said, 1) << r.out;
        const auto log = read_lines(data / "quor3d.dat");
        EXPECT_NE(std::find(log.begin(), log.end(), notice.at(c.outcome)), log.end());
        // From the snapshot alone: the schedule from the restored time, the
        // energy from its temperature, so the next snapshot is another.
        if (c.keys.empty() && c.observing)
            EXPECT_FALSE(read_bytes(data / "0002.qqqd") == read_bytes(reference / "0002.qqqd"));
    }
}

namespace {

// The files in `data` of one extension that stand without their partner of
// the other.
std::string without_partner(const fs::path& data, const char* extension, const char* partner)
{
    std::string alone;
    for (const auto& e : fs::directory_iterator(data)) {
        if (e.path().extension() != extension) continue;
        fs::path other = e.path();
        other.replace_extension(partner);
        if (!fs::exists(other)) alone += " " + e.path().filename().string();
    }
    return alone;
}

}  // namespace

// A snapshot and its companion take their names as a pair: the snapshot
// waits under its partial name until its companion is whole and named. A
// process killed (or a write failing) while the companion is written, the
// companion being larger than the snapshot here (observables sums and the
// layers beyond every face open), leaves neither, on every process count.
TEST(SnapshotPair, KilledWhileTheCompanionIsWrittenLeavesNeither)
{
    const std::string deck = deck_with({{"nx", "8"}, {"ny", "8"}, {"nz", "8"}, {"nsteps", "0"}, {"obs", "T"},
                                        {"farfield", "T"}, {"xbc_left", "open"}, {"xbc_right", "open"},
                                        {"ybc_up", "open"}, {"ybc_down", "open"}, {"zbc_front", "open"},
                                        {"zbc_back", "open"}});
    const std::uintmax_t snapshot_bytes = 48 + 8 * 24 + 88 * 9 * 9 * 9;
    struct Case {
        int processes;
        bool ignore_signal;
    };
    const Case cases[] = {{1, false}, {2, false}, {4, false}, {8, false}, {1, true}, {4, true}};
    // Reference: the companion's size when nothing stops it.
    auto whole = fresh_dir("pair-whole");
    ASSERT_EQ(run_quor3d(whole, 2, deck).status, 0);
    const std::uintmax_t companion_bytes = fs::file_size(whole / "Data" / "0000.resume");
    ASSERT_GT(companion_bytes, snapshot_bytes + 4096);
    // Each process may write files up to the snapshot's size, rounded up to
    // whole blocks: the snapshot goes through, the companion's tail does not.
    const long blocks = static_cast<long>((snapshot_bytes + 511) / 512);
    ASSERT_LT(512u * blocks, companion_bytes);

    std::vector<fs::path> dirs;
    std::vector<std::function<RunResult()>> runs;
    for (const Case& c : cases) {
        auto dir = fresh_dir("pair");
        dirs.push_back(dir);
        runs.push_back([=] { return run_quor3d(dir, c.processes, deck, FileSizeLimit{blocks, c.ignore_signal}); });
    }
    const auto results = run_concurrently(runs, 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.processes) + (c.ignore_signal ? " processes, the write fails" : " processes, killed"));
        const RunResult& r = results[i];
        const fs::path data = dirs[i] / "Data";
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_FALSE(fs::exists(data / "0000.qqqd"));
        EXPECT_FALSE(fs::exists(data / "0000.resume"));
        const auto log = read_lines(data / "quor3d.dat");
        for (const auto& l : log) EXPECT_EQ(l.find("output at"), std::string::npos) << l;
        if (c.ignore_signal) {
            EXPECT_NE(r.out.find(" Could not write Data/0000.resume"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(data / "0000.qqqd.part"));
            EXPECT_FALSE(fs::exists(data / "0000.resume.part"));
        }
    }
}

// Killed at any moment of a run that writes a snapshot every step, process
// 0 (which names the files) or another: no snapshot stands without its
// companion, and the newest whole snapshot continues exactly.
TEST(SnapshotPair, KilledAtAnyMomentNoSnapshotStandsWithoutItsCompanion)
{
    const std::map<std::string, std::string> keys{{"nx", "8"},         {"ny", "8"},        {"nz", "16"},
                                                  {"t_end", "1.0e6"},  {"obs", "T"},       {"dt_snapshots", "1.0e-6"},
                                                  {"restart", "T"},    {"nsteps", "-1"}};
    // The fresh atmosphere, whose restart adds the tube.
    const fs::path atmosphere = fresh_dir("pair-atmosphere");
    {
        auto k = keys;
        k["restart"] = "F";
        k["nsteps"] = "0";
        ASSERT_EQ(run_quor3d(atmosphere, 2, deck_with(k)).status, 0);
    }
    struct Case {
        int processes;
        int victim;  // world rank
        int delay_ms;
    };
    const Case cases[] = {{1, 0, 3}, {2, 1, 5}, {4, 0, 7}, {8, 0, 2}};
    std::vector<fs::path> dirs;
    std::vector<std::function<RunResult()>> runs;
    for (const Case& c : cases) {
        auto dir = fresh_dir("pair-kill");
        fs::copy(atmosphere, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        dirs.push_back(dir);
        runs.push_back([=] {
            auto k = keys;
            k["restart_snapshot"] = "0";
            auto run = start_quor3d(dir, c.processes, deck_with(k));
            // Past the first steps, then a moment into one of them.
            for (int tries = 0; tries < 30000 && !fs::exists(dir / "Data" / "0003.qqqd"); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            RunResult killed;
            killed.status = kill_one_process(run, c.victim) ? 0 : 1;
            return killed;
        });
    }
    const auto killed = run_concurrently(runs, 4);
    std::vector<std::function<RunResult()>> continuations;
    std::vector<int> newest;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path data = dirs[i] / "Data";
        SCOPED_TRACE(std::to_string(cases[i].processes) + " processes, rank " + std::to_string(cases[i].victim) +
                     " killed after " + std::to_string(cases[i].delay_ms) + " ms");
        EXPECT_EQ(killed[i].status, 0) << "no process to kill";
        EXPECT_EQ(without_partner(data, ".qqqd", ".resume"), "");
        newest.push_back(last_snapshot(data));
        EXPECT_GE(newest.back(), 3);
        // A kill between the two names leaves the next companion alone.
        const std::string alone = without_partner(data, ".resume", ".qqqd");
        EXPECT_TRUE(alone.empty() || alone == " " + four(newest.back() + 1) + ".resume") << alone;
        auto k = keys;
        k["restart_snapshot"] = std::to_string(newest.back());
        k["nsteps"] = "1";
        const fs::path dir = dirs[i];
        const int processes = cases[i].processes;
        continuations.push_back([dir, processes, k] { return run_quor3d(dir, processes, deck_with(k)); });
    }
    const auto results = run_concurrently(continuations, 4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].processes) + " processes, continued from " + four(newest[i]));
        ASSERT_EQ(results[i].status, 0) << results[i].out << results[i].err;
        EXPECT_NE(results[i].out.find(": continued exactly from step"), std::string::npos) << results[i].out;
    }
}
