// Open far-field faces with the flux tube give the same bytes on 1, 2, 4
// and 8 processes, split along each axis alone and along all three: the
// ghost layers each face computes beyond a process boundary are its
// neighbour's.
#include <gtest/gtest.h>

#include "run_support.hpp"

using namespace quor3d_test;

TEST(FarFieldLayouts, EveryProcessCountAndSplitGivesTheSameBytes)
{
    const LayoutRuns r = run_layouts("farfield-probe", "farfield-1x1x1.bin", {2, 4, 8});
    for (const std::string& problem : r.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(r.files, (std::map<int, int>{{2, 3}, {4, 4}, {8, 4}})) << "layouts compared per process count";
}
