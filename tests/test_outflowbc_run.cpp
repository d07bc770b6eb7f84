// A run with open z faces gives the same snapshots on one process and on
// four processes split along x and y.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_support.hpp"

using namespace quor3d_test;

namespace {

// The names are sorted because a directory is listed in no fixed order, and they carry no
// directory, so the lists of two runs compare equal with ==. A missing directory gives an empty
// list.
std::vector<fs::path> snapshots(const fs::path& data)
{
    std::vector<fs::path> files;
    if (!fs::exists(data)) return files;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().extension() == ".qqqd") files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(OpenFacesRun, OneAndFourProcessesGiveIdenticalSnapshots)
{
    // The two decks differ only in nprocx and nprocy, so a difference in the bytes can come only
    // from the split.
    auto deck = [](const std::string& nprocx, const std::string& nprocy) {
        return deck_with({{"zbc_front", "open"},
                          {"zbc_back", "open"},
                          {"farfield", "T"},
                          {"nsteps", "6"},
                          {"t_end", "1.0e6"},
                          {"dt_snapshots", "1.0e-3"},
                          {"nprocx", nprocx},
                          {"nprocy", nprocy},
                          {"nprocz", "1"}});
    };
    auto one = fresh_dir("open-z-1");
    auto four = fresh_dir("open-z-4");
    auto r1 = run_quor3d(one, 1, deck("1", "1"));
    ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
    auto r4 = run_quor3d(four, 4, deck("2", "2"));
    ASSERT_EQ(r4.status, 0) << r4.out << r4.err;

    // Two runs that wrote nothing would have equal lists and leave the loop below without work, so
    // an empty list ends the test here.
    const auto files = snapshots(one / "Data");
    ASSERT_FALSE(files.empty()) << "no snapshot written";
    EXPECT_EQ(snapshots(four / "Data"), files);
    for (const auto& f : files)
        EXPECT_TRUE(read_bytes(one / "Data" / f) == read_bytes(four / "Data" / f)) << f << " differs";
}
