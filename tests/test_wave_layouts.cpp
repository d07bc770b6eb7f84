// Oblique waves and the resistive decay on the warped grid give the same
// bytes on 1, 2, 4 and 8 processes, split along each axis alone and along
// all three.
#include <gtest/gtest.h>

#include "run_support.hpp"

using namespace quor3d_test;

TEST(WaveLayouts, EveryProcessCountAndSplitGivesTheSameBytes)
{
    const LayoutRuns r = run_layouts("wave-probe", "wave-1x1x1.bin", {2, 4, 8});
    for (const std::string& problem : r.problems) ADD_FAILURE() << problem;
    for (int n : {2, 4, 8}) EXPECT_GE(r.files.count(n) ? r.files.at(n) : 0, 3) << "layouts on " << n << " processes";
}
