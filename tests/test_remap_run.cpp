// Whole runs of the program: the example deck, and a restart with the flux
// tube, an open top face, resistivity, partial ionisation and the remap's
// energy correction, give the same snapshot bytes on 1, 2, 4 and 8
// processes split along each axis and along all three; and both run 200
// steps without a value that is not finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

struct Split {
    int nprocs;
    const char* x;
    const char* y;
    const char* z;
};

// One process; two, four and eight split along x, y and z in turn; eight
// split along all three axes.
const Split splits[] = {{1, "1", "1", "1"}, {2, "2", "1", "1"}, {4, "1", "4", "1"}, {8, "1", "1", "8"},
                        {8, "2", "2", "2"}};
// The long runs share the work out, to keep the test short.
const Split long_run{4, "2", "2", "1"};

std::map<std::string, std::string> example_values(const Split& s, int steps)
{
    return {{"nsteps", std::to_string(steps)}, {"t_end", "1.0e6"}, {"dt_snapshots", "0.5"},
            {"nprocx", s.x},                   {"nprocy", s.y},    {"nprocz", s.z}};
}

std::map<std::string, std::string> tube_values(const Split& s, int steps)
{
    auto v = example_values(s, steps);
    v.insert({{"restart", "T"},
              {"restart_snapshot", "0"},
              {"zbc_back", "open"},
              {"farfield", "T"},
              {"resistivemhd", "T"},
              {"eta_background", "0.01"},
              {"eta0", "0.5"},
              {"j_max", "0.5"},
              {"partially_ionized", "T"},
              {"rke", "T"}});
    return v;
}

// The example atmosphere's snapshot 0 and run files, made once.
const fs::path& atmosphere()
{
    static const fs::path dir = [] {
        fs::path d = fresh_dir("remap-atmosphere");
        const RunResult r = run_quor3d(d, 1, deck_with({{"nsteps", "0"}}));
        if (r.status != 0) throw std::runtime_error("the atmosphere run failed: " + r.out + r.err);
        return d;
    }();
    return dir;
}

struct Case {
    const char* name;
    std::map<std::string, std::string> (*values)(const Split&, int);
    bool restart;
};
const Case cases[] = {{"example deck", example_values, false},
                      {"flux tube, open top, resistive, partially ionised, rke", tube_values, true}};

fs::path run_case(const Case& c, const Split& s, int steps, RunResult& result)
{
    const fs::path dir = fresh_dir("remap-run");
    if (c.restart) fs::copy(atmosphere() / "Data", dir / "Data", fs::copy_options::recursive);
    result = run_quor3d(dir, s.nprocs, deck_with(c.values(s, steps)));
    return dir / "Data";
}

std::vector<fs::path> snapshots(const fs::path& data)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".qqqd") files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(RemapRun, TwentyStepsGiveTheSameSnapshotsOnEveryProcessGrid)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r;
        const fs::path reference = run_case(c, splits[0], 20, r);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto files = snapshots(reference);
        ASSERT_GE(files.size(), 2u);
        for (const Split& s : splits) {
            if (s.nprocs == 1) continue;
            const std::string grid = std::string(s.x) + "x" + s.y + "x" + s.z;
            const fs::path data = run_case(c, s, 20, r);
            ASSERT_EQ(r.status, 0) << grid << "\n" << r.out << r.err;
            EXPECT_EQ(snapshots(data), files) << grid;
            for (const auto& f : files)
                EXPECT_TRUE(read_bytes(data / f) == read_bytes(reference / f)) << grid << ": " << f << " differs";
        }
    }
}

TEST(RemapRun, TwoHundredStepsStayFinite)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r;
        const fs::path data = run_case(c, long_run, 200, r);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("finite"), std::string::npos) << r.out;
        const auto lines = read_lines(data / "quor3d.dat");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("final nsteps / time = 200 ") != std::string::npos; }))
            << "the run did not reach step 200";
        const auto files = snapshots(data);
        ASSERT_FALSE(files.empty());
        const auto bytes = read_bytes(data / files.back());
        std::size_t bad = 0;
        for (std::size_t at = 24; at + 8 <= bytes.size(); at += 8) {
            double v;
            std::memcpy(&v, bytes.data() + at, 8);
            bad += !std::isfinite(v);
        }
        EXPECT_EQ(bad, 0u) << files.back() << " holds values that are not finite";
    }
}

}  // namespace
