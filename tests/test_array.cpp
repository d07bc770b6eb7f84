#include <gtest/gtest.h>

#include "array.hpp"

using quor3d::Array;

TEST(Array, StoresXFastestWithPerAxisBounds)
{
    Array<3> a("a", {-2, -1, 0}, {3, 4, 2});
    EXPECT_EQ(a.size(), 6u * 6u * 3u);
    EXPECT_EQ(&a(-1, -1, 0) - &a(-2, -1, 0), 1);
    EXPECT_EQ(&a(-2, 0, 0) - &a(-2, -1, 0), 6);
    EXPECT_EQ(&a(-2, -1, 1) - &a(-2, -1, 0), 36);
    EXPECT_EQ(&a(-2, -1, 0), a.data());
    EXPECT_EQ(&a(3, 4, 2), a.data() + a.size() - 1);
}

TEST(Array, IsZeroFilledOnEveryAllocation)
{
    Array<2> a("a", {-2, -2}, {4, 4});
    a.fill(3.5);
    a.allocate("a", {0, 0}, {2, 2});
    for (int j = 0; j <= 2; ++j)
        for (int i = 0; i <= 2; ++i) EXPECT_EQ(a(i, j), 0.0);
}

#ifdef QUOR3D_CHECKED
TEST(ArrayDeathTest, OutOfRangeNamesArrayIndexAndBounds)
{
    Array<3> rho("rho", {-1, -1, -1}, {4, 4, 4});
    EXPECT_DEATH(rho(5, 0, 0), R"(rho\(5, 0, 0\) outside bounds \(-1:4, -1:4, -1:4\))");
    EXPECT_DEATH(rho(0, -2, 0), "rho\\(0, -2, 0\\)");
    Array<1> xb("xb", {-2}, {6});
    EXPECT_DEATH(xb(7), R"(xb\(7\) outside bounds \(-2:6\))");
}
#endif
