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
                          {"0 1 0", "dt = 0"},
                          {"-0.1 0.1 1", "dt = -0.1"},
                          {"-0.1 0.1 0", "dt = -0.1"}};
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

// A step too short to move the clock, and a NaN from one broken cell: the
// run stops, naming the limit and the cell that set it with its state, in
// the same words on every process grid. The cell is the last along the
// periodic x, so that its image in the lower ghost layer, met first, must
// not displace it.
TEST(LagrangianStepRun, StopsNameTheLimitAndTheCellThatSetIt)
{
    struct Case {
        std::string limits;  // dt dtr resistivemhd mode
        std::string stop;    // the first line, up to its step
        std::string origin;  // the second line, from its start
    };
    // Cell (8, 4, 6) of 8 x 8 x 8 on 0..1 x 0..1 x 0..0.5: the narrow z
    // sets the step; temperature (gamma - 1) * 2 * energy / 2.
    const std::string where = " in cell (8, 4, 6) at x = 0.9375 y = 0.4375 z = 0.34375, which gives ";
    const Case cases[] = {
        {"0 0 0 frozen", " The time step dt = ", " Set by the wave-crossing limit along z" + where + "dt = "},
        {"0 0 0 broken", " The time-step limit dt = nan at step 1 ",
         " Set by a signal speed that is not finite" + where +
             "dt = nan: density 1 temperature nan velocity 0 0 0 field 0 0 0"},
        {"0 0 1 resistivity", " The time-step limit dtr = nan at step 1 ",
         " Set by a resistivity that is not finite" + where +
             "dtr = nan: density 1 temperature 0.6666666666666667 velocity 0 0 0 field 0 0 0 eta nan eta_perp 0"},
        {"1 0.5 1 subcycle",
         " The resistive sub-step 1e-300 at step 0 time 1 no longer advances the sub-cycle (at 0.5 of the step's dt = 1); the run stops.",
         " Set by "},
    };
    const char* probe = std::getenv("QUOR3D_STOP_PROBE");
    ASSERT_NE(probe, nullptr);
    const std::string program = std::getenv("QUOR3D_EXE");
    setenv("QUOR3D_EXE", probe, 1);
    for (const Case& c : cases) {
        std::vector<std::string> first;
        for (int np : {1, 2, 4, 8}) {
            SCOPED_TRACE(c.limits + " on " + std::to_string(np));
            const fs::path dir = fresh_dir("probe");
            const RunResult r = run_quor3d(dir, np, c.limits + "\n");
            EXPECT_NE(r.status, 0);
            std::vector<std::string> stop;
            const auto lines = split_lines(r.out);
            for (auto l = lines.begin(); l != lines.end(); ++l)
                if (l->rfind(c.stop, 0) == 0 && l + 1 != lines.end()) stop = {*l, l[1]};
            fs::remove_all(dir);
            // No ASSERT here: the program must be set back after the loop.
            if (stop.size() != 2u) {
                ADD_FAILURE() << "no stop message\n" << r.out << r.err;
                continue;
            }
            EXPECT_EQ(stop[1].rfind(c.origin, 0), 0u) << stop[1];
            if (first.empty()) first = stop;
            EXPECT_EQ(stop, first);
        }
        if (c.limits == "0 0 0 frozen" && first.size() == 2u) {
            EXPECT_NE(first[0].find(" at step 1 time 1 no longer advances the time; the run stops."), std::string::npos)
                << first[0];
            EXPECT_NE(first[1].find(": density 1 temperature 6.666666666666667e+39 velocity 0 0 0 field 0 0 0"),
                      std::string::npos)
                << first[1];
        }
    }
    setenv("QUOR3D_EXE", program.c_str(), 1);
}

// A cell of zero energy on one process: that process ends the whole job
// instead of leaving the others waiting in the next exchange. (A restart can
// no longer bring such a cell in: the start-up refuses a state without
// pressure.)
TEST(LagrangianStepRun, InvertedTemperatureBracketEndsTheWholeJob)
{
    const char* probe = std::getenv("QUOR3D_STOP_PROBE");
    ASSERT_NE(probe, nullptr);
    const std::string program = std::getenv("QUOR3D_EXE");
    setenv("QUOR3D_EXE", probe, 1);
    const fs::path dir = fresh_dir("cold-cell");
    const RunResult r = run_quor3d(dir, 4, "0.1 0.1 0 cold\n");
    setenv("QUOR3D_EXE", program.c_str(), 1);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Temperature bounds problem"), std::string::npos) << r.out << r.err;
}

}  // namespace
