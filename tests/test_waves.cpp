// Linear fast, Alfven and slow waves travelling along the diagonal of the
// x-y plane and of the y-z plane, with the field and the perturbations out
// of the plane too: every stencil sees a field that varies along both of
// its directions. After one period the state is back where it started, to
// a truncation error falling at second order, on a uniform grid and on one
// warped differently along each axis of the plane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "shared_data.hpp"
#include "wave_support.hpp"

namespace {

using quor3d_test::Mode;
using quor3d_test::WaveSetup;

struct Grid {
    std::array<int, 2> plane;
    bool warped;
};

class ObliqueWaves : public testing::TestWithParam<Grid> {};

// Error after one period; infinite when the run needs far more steps than
// the first step's length promises (a growing, hence wrong, wave).
double error_after_one_period(WaveSetup w)
{
    const double period = quor3d_test::make_wave(w);
    if (!quor3d_test::run_until(period)) return HUGE_VAL;
    return quor3d_test::wave_error();
}

TEST_P(ObliqueWaves, ReturnAfterOnePeriodWithSecondOrderError)
{
    const Grid g = GetParam();
    const struct {
        const char* name;
        Mode mode;
    } modes[] = {{"fast", Mode::fast}, {"Alfven", Mode::alfven}, {"slow", Mode::slow}};
    for (const auto& m : modes) {
        WaveSetup w;
        w.mode = m.mode;
        w.plane = g.plane;
        w.warped = g.warped;
        w.n = 16;
        const double coarse = error_after_one_period(w);
        w.n = 32;
        const double fine = error_after_one_period(w);
        const double order = std::log2(coarse / fine);
        const std::string what = std::string(m.name) + " wave: error " + std::to_string(coarse) + " at 16 cells, " +
                                 std::to_string(fine) + " at 32, order " + std::to_string(order);
        EXPECT_GT(order, 1.8) << what;
        EXPECT_LT(fine, 0.2) << what;
        if (sd::rank == 0) std::printf("%s\n", what.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, ObliqueWaves,
                         testing::Values(Grid{{0, 1}, false}, Grid{{1, 2}, false}, Grid{{0, 1}, true},
                                         Grid{{1, 2}, true}),
                         [](const testing::TestParamInfo<Grid>& i) {
                             return std::string(i.param.plane[0] == 0 ? "XY" : "YZ") +
                                    (i.param.warped ? "Warped" : "Uniform");
                         });

// A force-free field decays at eta k^2 without moving the gas: the
// resistive sub-cycle (several sub-steps per step) against the exact
// decay, its error falling at second order on both grids.
TEST(ResistiveDecay, ForceFreeFieldDecaysAtTheDiffusionRate)
{
    for (const bool warped : {false, true}) {
        double error[2] = {0, 0};
        for (int r = 0; r < 2; ++r) {
            WaveSetup w;
            w.warped = warped;
            w.n = 16 << r;
            const double rate = quor3d_test::make_force_free_field(w, 0.06);
            ASSERT_TRUE(quor3d_test::run_until(0.15));
            EXPECT_GE(sd::peak_substeps, 3) << "sub-steps per step";
            error[r] = quor3d_test::field_decay_error(std::exp(-rate * sd::time));
        }
        const double order = std::log2(error[0] / error[1]);
        const std::string what = std::string(warped ? "warped" : "uniform") + " grid: error " + std::to_string(error[0]) +
                                 " at 16 cells, " + std::to_string(error[1]) + " at 32, order " + std::to_string(order);
        EXPECT_GT(order, 1.8) << what;
        EXPECT_LT(error[1], 0.01) << what;
        if (sd::rank == 0) std::printf("%s\n", what.c_str());
    }
}

}  // namespace
