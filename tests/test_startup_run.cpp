// The program's start-up, process grid and close-down, run end to end.
#include <gtest/gtest.h>

#include <regex>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    for (const auto& l : split_lines(text)) n += (l == line);
    return n;
}

}  // namespace

TEST(StartupRun, OverrideTooLargeRevertsOnceAndRuns)
{
    auto dir = fresh_dir("override");
    auto r = run_quor3d(dir, 2, deck_with({{"nprocx", "4"}, {"nprocy", "4"}, {"nprocz", "4"}, {"nsteps", "0"}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_lines(r.out, " Too many processors requested in override."), 1) << r.out;
    EXPECT_EQ(count_lines(r.out, " Reverting to automatic decomposition."), 1);
    EXPECT_EQ(count_lines(r.out, " " + std::string(42, '*')), 1);
    EXPECT_EQ(count_lines(r.out, " Equilibrium run OK, starting main loop"), 1);
}

TEST(StartupRun, ImpossibleDecompositionStopsEveryProcessWithFailure)
{
    struct Case {
        std::map<std::string, std::string> keys;
        int processes;
        std::string message;
    };
    const Case cases[] = {
        {{{"nx", "10"}, {"nprocx", "4"}}, 4, " nx * nprocx /= nx_global"},
        {{{"ny", "10"}, {"nprocy", "4"}}, 4, " ny * nprocy /= ny_global"},
        {{{"nz", "10"}, {"nprocz", "4"}}, 4, " nz * nprocz /= nz_global"},
        {{{"nx", "6"}, {"nprocx", "6"}}, 6, " decomposition too fine"},
    };
    for (const auto& c : cases) {
        auto dir = fresh_dir("decomposition");
        auto keys = c.keys;
        keys["nsteps"] = "0";
        auto r = run_quor3d(dir, c.processes, deck_with(keys));
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_EQ(count_lines(r.out, c.message), c.processes) << r.out;
        EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
    }
    // Three processes along x leave two cells each: accepted.
    auto dir = fresh_dir("decomposition-ok");
    auto r = run_quor3d(dir, 3, deck_with({{"nx", "6"}, {"nprocx", "3"}, {"nsteps", "0"}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(StartupRun, StepLimitAndRunTimeLine)
{
    for (int steps : {0, 3}) {
        auto dir = fresh_dir("steps");
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", std::to_string(steps)}, {"t_end", "1.0e6"}}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Header of two integers, then one record of eight doubles at step 0
        // and after every step.
        auto en = read_bytes(dir / "Data" / "en.dat");
        EXPECT_EQ(en.size(), 8u + 64u * (steps + 1)) << steps << " steps";
        auto log = read_lines(dir / "Data" / "quor3d.dat");
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], " ");
        EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(runtime = [ \d]{3}\dh [ \d]\dm [ \d]\ds on    2 process elements\.)")))
            << log.back();
    }
}

TEST(StartupRun, RestartWithoutEarlierRunFilesFailsNamingTheFile)
{
    // A fresh run leaves both files; each is removed in turn.
    for (const char* missing : {"en.dat", "quor3d.dat"}) {
        auto dir = fresh_dir("restart-files");
        ASSERT_EQ(run_quor3d(dir, 1, deck_with({{"nsteps", "0"}})).status, 0);
        fs::remove(dir / "Data" / missing);
        auto r = run_quor3d(dir, 2, deck_with({{"nsteps", "0"}, {"restart", "T"}, {"restart_snapshot", "0"}}));
        EXPECT_NE(r.status, 0) << missing;
        EXPECT_NE(r.out.find(std::string("Data/") + missing), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Equilibrium run OK"), std::string::npos);
    }
}
