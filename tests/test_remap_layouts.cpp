// The mixed remap scenario (stretched grid, walls, rke and the energy
// correction) gives the same bytes on 1, 2, 4 and 8 processes, split along
// each axis alone and along all three.
#include <gtest/gtest.h>

#include <vector>

#include "run_support.hpp"

using namespace quor3d_test;

TEST(RemapLayouts, EveryProcessCountAndSplitGivesTheSameBytes)
{
    const fs::path one = fresh_dir("remap-probe-1");
    const RunResult r1 = run_quor3d(one, 1, nullptr);
    ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
    const auto reference = read_bytes(one / "remap-1x1x1.bin");
    ASSERT_FALSE(reference.empty());
    int compared = 0;
    for (int n : {2, 4, 8}) {
        const fs::path dir = fresh_dir("remap-probe-" + std::to_string(n));
        const RunResult r = run_quor3d(dir, n, nullptr);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".bin") continue;
            EXPECT_TRUE(read_bytes(e.path()) == reference) << e.path().filename() << " on " << n << " processes differs";
            ++compared;
        }
    }
    EXPECT_EQ(compared, 3 + 4 + 4) << "layouts compared";
}
