/*
 * Pins down the storage contract of the array container and of the views onto it: element order
 * and strides, zero fill, alignment, deep copy and a move that keeps the block. Addresses are
 * compared as well as values, so a changed layout shows even where reads and writes still agree
 * with each other. The death tests, built only with QUOR3D_CHECKED, fix the message text for an
 * index outside the bounds. The last test writes to the process-wide shared state and resets it
 * before it ends, so later tests find start values.
 */
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "array.hpp"
#include "shared_data.hpp"
#include "view.hpp"

using quor3d::Array;
using quor3d::View1;
using quor3d::View3;

TEST(Array, StoresXFastestWithPerAxisBounds)
{
    // Bounds include both ends: x -2..3 and y -1..4 give 6 elements each, z 0..2 gives 3. One step
    // in y is therefore 6 doubles and one in z 6 * 6 = 36.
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
    // Filled with 3.5 first, because the smaller second allocation may get the same memory back
    // and would then show leftovers if it were not zeroed.
    Array<2> a("a", {-2, -2}, {4, 4});
    a.fill(3.5);
    a.allocate("a", {0, 0}, {2, 2});
    for (int j = 0; j <= 2; ++j)
        for (int i = 0; i <= 2; ++i) EXPECT_EQ(a(i, j), 0.0);
}

// Alignment is what lets a block sit on huge pages and every row start a
// vector load on a cache line; the content must still start at zero.
TEST(Array, LargeBlocksStartOnHugePageBoundariesAndSmallOnesOnCacheLines)
{
    const auto offset = [](const double* p, std::uintptr_t to) { return reinterpret_cast<std::uintptr_t>(p) % to; };
    Array<3> big("big", {-2, -2, -2}, {70, 70, 70});  // 73^3 doubles, over 3 MiB
    EXPECT_EQ(offset(big.data(), std::uintptr_t{2} << 20), 0u);
    EXPECT_EQ(big(70, 70, 70), 0.0);
    EXPECT_EQ(big(-2, -2, -2), 0.0);
    Array<1> small("small", {-1}, {5});
    EXPECT_EQ(offset(small.data(), 64), 0u);
}

#ifdef QUOR3D_CHECKED
TEST(ArrayDeathTest, OutOfRangeNamesArrayIndexAndBounds)
{
    Array<3> rho("rho", {-1, -1, -1}, {4, 4, 4});
    // 5 is one past the upper x bound 4. The message lists every axis as lower:upper, not only the
    // one that failed.
    EXPECT_DEATH(rho(5, 0, 0), R"(rho\(5, 0, 0\) outside bounds \(-1:4, -1:4, -1:4\))");
    EXPECT_DEATH(rho(0, -2, 0), "rho\\(0, -2, 0\\)");
    Array<1> xb("xb", {-2}, {6});
    EXPECT_DEATH(xb(7), R"(xb\(7\) outside bounds \(-2:6\))");
}
#endif

static_assert(!std::is_copy_constructible_v<Array<3>> && !std::is_copy_assignable_v<Array<3>>,
              "an array is moved or copied on purpose (copy()), never by accident");
// A move that cannot throw lets std::vector relocate arrays when it grows and still keep its
// strong exception guarantee.
static_assert(std::is_nothrow_move_constructible_v<Array<3>>);

TEST(Array, CopyIsDeepAndMoveKeepsTheBlock)
{
    Array<3> a("a", {-1, 0, 0}, {2, 1, 1});
    a(2, 1, 1) = 7.0;
    Array<3> c = a.copy();
    c(2, 1, 1) = 8.0;
    EXPECT_EQ(a(2, 1, 1), 7.0);
    EXPECT_EQ(c.name(), "a");
    const double* block = a.data();
    Array<3> m = std::move(a);
    EXPECT_EQ(m.data(), block);
    EXPECT_EQ(m(2, 1, 1), 7.0);
}

TEST(View, IndexesTheArraysElementsWithItsStrides)
{
    Array<3> a("a", {-2, -1, 0}, {3, 4, 2});
    const View3<double> v = view(a);
    EXPECT_EQ(&v(-2, -1, 0), &a(-2, -1, 0));
    EXPECT_EQ(&v(3, 4, 2), &a(3, 4, 2));
    // With these bounds (0, 0, 0) is a real element, 2 + 1 * 6 = 8 doubles past a.data().
    EXPECT_EQ(&v(0, 0, 0), a.element_zero());
    EXPECT_EQ(v.stride<0>(), 1);
    EXPECT_EQ(v.stride<1>(), 6);
    EXPECT_EQ(v.stride<2>(), 36);
    // The last argument is added to the index of the axis in the template argument: 1 - 2 = -1 in
    // x here.
    EXPECT_EQ(&v.shifted<0>(1, 2, 1, -2), &a(-1, 2, 1));
    EXPECT_EQ(&v.shifted<1>(1, 2, 1, 2), &a(1, 4, 1));
    EXPECT_EQ(&v.shifted<2>(1, 2, 1, -1), &a(1, 2, 0));
    const View3<const double> c = v;  // a writable view passes as a read-only one
    EXPECT_EQ(&c(1, 2, 1), &cview(a)(1, 2, 1));

    Array<1> z("z", {-2}, {5});
    z(-2) = 3.0;
    const View1<const double> w = view(z);
    EXPECT_EQ(w(-2), 3.0);
    EXPECT_EQ(&w(5), &z(5));
}

TEST(View, ForBlockVisitsZOutermostAndXInnermost)
{
    std::vector<std::array<int, 3>> order;
    // The block is given as first and last index per axis, both included: x -1..0, y 2..3, z 0..1,
    // so 8 visits.
    quor3d::for_block({-1, 0, 2, 3, 0, 1}, [&](int i, int j, int k) { order.push_back({i, j, k}); });
    const std::vector<std::array<int, 3>> want{{-1, 2, 0}, {0, 2, 0}, {-1, 3, 0}, {0, 3, 0},
                                               {-1, 2, 1}, {0, 2, 1}, {-1, 3, 1}, {0, 3, 1}};
    EXPECT_EQ(order, want);
    Array<3> a("a", {-1, -2, 0}, {2, 1, 3});
    const quor3d::Range3 r = quor3d::whole(a);
    EXPECT_EQ((std::array{r.i0, r.i1, r.j0, r.j1, r.k0, r.k1}), (std::array{-1, 2, -2, 1, 0, 3}));
}

#ifdef QUOR3D_CHECKED
TEST(ViewDeathTest, CheckedViewNamesArrayIndexAndBounds)
{
    Array<3> bx("bx", {-2, -1, -1}, {4, 5, 6});
    const View3<double> v = view(bx);
    EXPECT_DEATH(v(5, 0, 0), R"(bx\(5, 0, 0\) outside bounds \(-2:4, -1:5, -1:6\))");
    EXPECT_DEATH(v(0, -2, 0), R"(bx\(0, -2, 0\))");
    // The check applies to the shifted index: 6 is still inside, 6 + 1 = 7 is not.
    EXPECT_DEATH(v.shifted<2>(0, 0, 6, 1), R"(bx\(0, 0, 7\))");
    const View3<const double> c = cview(bx);
    EXPECT_DEATH(c(-3, 0, 0), R"(bx\(-3, 0, 0\))");
    Array<1> zc("zc", {-1}, {6});
    EXPECT_DEATH(view(zc)(-2), R"(zc\(-2\) outside bounds \(-1:6\))");
    // A view of a freed array has nothing to index.
    Array<3> freed("freed", {0, 0, 0}, {1, 1, 1});
    freed.deallocate();
    EXPECT_DEATH(view(freed)(0, 0, 0), R"(freed\(0, 0, 0\).*not allocated)");
    EXPECT_DEATH(freed(0, 0, 0), R"(freed\(0, 0, 0\).*not allocated)");
}
#endif

// The shared state returns to its start values as a whole, and the names
// the modules use stay bound to it.
TEST(SharedState, ResetReturnsEveryMemberToItsStartValue)
{
    const shared_data::State fresh;
    sd::visc1 = 0.3;
    sd::dt_multiplier = 0.8;
    sd::resistivemhd = true;
    sd::data_dir = "Data";
    sd::rho.allocate("rho", {-1, -1, -1}, {3, 3, 3});
    EXPECT_EQ(sd::state.visc1, 0.3);
    EXPECT_EQ(&sd::rho, &sd::state.rho);
    shared_data::reset();
    EXPECT_EQ(sd::visc1, fresh.visc1);
    EXPECT_EQ(sd::dt_multiplier, fresh.dt_multiplier);
    EXPECT_FALSE(sd::resistivemhd);
    EXPECT_TRUE(sd::data_dir.empty());
    EXPECT_FALSE(sd::rho.allocated());
    EXPECT_EQ(sd::comm, MPI_COMM_NULL);
    EXPECT_EQ(sd::left, MPI_PROC_NULL);
    // A write after the reset must still reach the state; a name left bound to a replaced object
    // would fail here.
    sd::nx = 5;
    EXPECT_EQ(sd::state.nx, 5);
    shared_data::reset();
}
