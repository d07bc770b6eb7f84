// The mixed remap scenario (stretched grid, walls, rke and the energy
// correction) gives the same bytes on 1, 2, 4 and 8 processes, split along
// each axis alone and along all three.
#include <gtest/gtest.h>

#include "run_support.hpp"

using namespace quor3d_test;

TEST(RemapLayouts, EveryProcessCountAndSplitGivesTheSameBytes)
{
    const LayoutRuns r = run_layouts("remap-probe", "remap-1x1x1.bin", {2, 4, 8});
    for (const std::string& problem : r.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(r.files, (std::map<int, int>{{2, 3}, {4, 4}, {8, 4}})) << "layouts compared per process count";
}
