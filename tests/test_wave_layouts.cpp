// Oblique waves and the resistive decay on the warped grid give the same
// bytes on 1, 2, 4 and 8 processes, split along each axis alone and along
// all three.
#include <gtest/gtest.h>

#include <vector>

#include "run_support.hpp"

using namespace quor3d_test;

TEST(WaveLayouts, EveryProcessCountAndSplitGivesTheSameBytes)
{
    const fs::path one = fresh_dir("wave-probe-1");
    const RunResult r1 = run_quor3d(one, 1, nullptr);
    ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
    const auto reference = read_bytes(one / "wave-1x1x1.bin");
    ASSERT_FALSE(reference.empty());
    for (int n : {2, 4, 8}) {
        const fs::path dir = fresh_dir("wave-probe-" + std::to_string(n));
        const RunResult r = run_quor3d(dir, n, nullptr);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int layouts = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".bin") continue;
            EXPECT_TRUE(read_bytes(e.path()) == reference) << e.path().filename() << " on " << n << " processes differs";
            ++layouts;
        }
        EXPECT_GE(layouts, 3) << "on " << n << " processes";
    }
}
