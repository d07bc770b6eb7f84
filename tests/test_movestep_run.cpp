// One step of the whole program on the example atmosphere with the flux
// tube added (a restart from its first snapshot), with and without
// resistivity and partial ionisation: every process grid gives the same
// snapshot bytes. And the stops of the step: unusable time steps and a cell
// whose temperature bracket is inverted end the whole job with a message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

struct Layout {
    int nprocs;
    const char* x;
    const char* y;
    const char* z;
};

// Split along x, y, z and all three.
const std::vector<Layout> layouts{
    {1, "1", "1", "1"}, {2, "2", "1", "1"}, {4, "1", "4", "1"}, {4, "1", "1", "4"}, {8, "2", "2", "2"}};

// The example atmosphere's first snapshot and the run's files, made once.
const fs::path& start_files()
{
    static const fs::path dir = [] {
        fs::path d = fresh_dir("atmosphere");
        const RunResult r = run_quor3d(d, 1, deck_with({{"nsteps", "0"}}));
        if (r.status != 0) throw std::runtime_error("the atmosphere run failed: " + r.out + r.err);
        return d;
    }();
    return dir;
}

// A new folder holding a copy of the start files.
fs::path copy_of_start(const std::string& label)
{
    const fs::path dir = fresh_dir(label);
    fs::copy(start_files() / "Data", dir / "Data", fs::copy_options::recursive);
    return dir;
}

std::string restart_deck(const Layout& l, bool resistive, bool neutrals, const std::string& steps = "1")
{
    return deck_with({{"restart", "T"},
                      {"restart_snapshot", "0"},
                      {"nsteps", steps},
                      {"resistivemhd", resistive ? "T" : "F"},
                      {"partially_ionized", neutrals ? "T" : "F"},
                      {"eta_background", "2.0"},
                      {"eta0", "5.0"},
                      {"j_max", "3.0"},
                      {"nprocx", l.x},
                      {"nprocy", l.y},
                      {"nprocz", l.z}});
}

// The resistive pass count of the last snapshot line of the run log.
std::string last_substeps(const fs::path& data)
{
    std::string found;
    for (const auto& line : read_lines(data / "quor3d.dat"))
        if (line.find("output at") != std::string::npos) found = line.substr(line.find_last_of(' ') + 1);
    return found;
}

TEST(LagrangianStepRun, OneStepIsTheSameOnEveryProcessGrid)
{
    for (const bool resistive : {false, true})
        for (const bool neutrals : {false, true}) {
            SCOPED_TRACE(std::string("resistivemhd ") + (resistive ? "T" : "F") + ", partially_ionized " +
                         (neutrals ? "T" : "F"));
            std::vector<std::uint8_t> reference;
            for (const auto& l : layouts) {
                SCOPED_TRACE(std::to_string(l.nprocs) + " processes, " + l.x + "x" + l.y + "x" + l.z);
                const fs::path dir = copy_of_start("step");
                const RunResult r = run_quor3d(dir, l.nprocs, restart_deck(l, resistive, neutrals));
                ASSERT_EQ(r.status, 0) << r.out << r.err;
                const auto bytes = read_bytes(dir / "Data" / "0001.qqqd");
                ASSERT_FALSE(bytes.empty());
                if (resistive)
                    EXPECT_NE(last_substeps(dir / "Data"), "1") << "the sub-cycle should take several passes";
                if (reference.empty()) {
                    reference = bytes;
                    EXPECT_NE(reference, read_bytes(start_files() / "Data" / "0000.qqqd"));
                } else {
                    EXPECT_TRUE(bytes == reference) << "snapshot differs from the one-process run";
                }
                fs::remove_all(dir);
            }
        }
}

// A negative multiplier gives a negative step: with the sub-cycle it would
// never reach its target, without it time would run backwards.
TEST(LagrangianStepRun, UnusableTimeStepEndsTheRun)
{
    for (const bool resistive : {true, false}) {
        SCOPED_TRACE(resistive ? "with the sub-cycle" : "without the sub-cycle");
        const fs::path dir = fresh_dir("bad-dt");
        const RunResult r = run_quor3d(dir, 2,
                                       deck_with({{"dt_multiplier", "-0.8"},
                                                  {"nsteps", "3"},
                                                  {"resistivemhd", resistive ? "T" : "F"},
                                                  {"nprocx", "2"},
                                                  {"nprocy", "1"},
                                                  {"nprocz", "1"}}));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("time-step limit dt = -"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("at step 1 "), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "Data" / "0001.qqqd"));
    }
}

// Limits that no deck gives (a NaN from a broken state, an infinite step):
// a small state takes one step with them under the probe program.
TEST(LagrangianStepRun, NotANumberLimitsEndTheRun)
{
    struct Case {
        const char* limits;  // dt dtr resistivemhd
        const char* named;
    };
    const Case cases[] = {{"nan 0.1 1", "dt = nan"},
                          {"0.1 nan 1", "dtr = nan"},
                          {"0.1 -0.5 1", "dtr = -0.5"},
                          {"inf 0.1 1", "dt = inf"},
                          {"nan 0.1 0", "dt = nan"},
                          {"0 1 0", "dt = 0"}};
    const char* probe = std::getenv("QUOR3D_STOP_PROBE");
    ASSERT_NE(probe, nullptr);
    const std::string program = std::getenv("QUOR3D_EXE");
    setenv("QUOR3D_EXE", probe, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits);
        const fs::path dir = fresh_dir("probe");
        const RunResult r = run_quor3d(dir, 2, std::string(c.limits) + "\n");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(std::string("time-step limit ") + c.named + " at step 1 "), std::string::npos) << r.out;
    }
    setenv("QUOR3D_EXE", program.c_str(), 1);
}

// A cell of zero energy far from the tube: the process that holds it ends
// the whole job instead of leaving the others waiting.
TEST(LagrangianStepRun, InvertedTemperatureBracketEndsTheWholeJob)
{
    const fs::path dir = copy_of_start("cold-cell");
    const fs::path snapshot = dir / "Data" / "0000.qqqd";
    {
        const int n[3] = {16, 16, 32};
        const std::size_t points = static_cast<std::size_t>(n[0] + 1) * (n[1] + 1) * (n[2] + 1);
        const std::size_t header = 48 + 8 * static_cast<std::size_t>(n[0] + n[1] + n[2]);
        const std::size_t node = 3 + (n[0] + 1) * (5 + static_cast<std::size_t>(n[1] + 1) * 30);
        std::fstream f(snapshot, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(header + 8 * (points + node)));  // temperature block
        const double zero = 0.0;
        f.write(reinterpret_cast<const char*>(&zero), 8);
    }
    const Layout l{4, "2", "1", "2"};
    const RunResult r = run_quor3d(dir, 4, deck_with({{"restart", "T"},
                                                      {"restart_snapshot", "0"},
                                                      {"nsteps", "2"},
                                                      {"include_neutrals", "T"},
                                                      {"nprocx", l.x},
                                                      {"nprocy", l.y},
                                                      {"nprocz", l.z}}));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Temperature bounds problem"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir / "Data" / "0001.qqqd"));
}

}  // namespace
