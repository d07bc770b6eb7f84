// Newton cooling and its reference table on every process layout: the level
// nearest z = 0 and who relaxes from where, the nearest-row choice with its
// ties, the limits of the relaxation time, and the table as the initial
// atmosphere's column, the same on every process grid and after a restart.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "constants.hpp"
#include "emergence.hpp"
#include "layouts.hpp"
#include "quor3d.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"
#include "state_support.hpp"

namespace {

using quor3d::Array1;
using quor3d_test::describe;
using quor3d_test::process_layouts;
using quor3d_test::StateOptions;

constexpr double gamma_ = 5.0 / 3.0;

// The example's stratified column, z = -30 .. 30 in nz cells, periodic
// sides and walls at the bottom and the top.
StateOptions atmosphere_column(int nz)
{
    StateOptions o;
    o.cells = {16, 16, nz};
    o.domain = {-1, 1, -1, 1, -30, 30};
    o.gamma = gamma_;
    o.faces = {1, 1, 1, 1, 2, 2};
    return o;
}

bool everywhere(bool ok)
{
    int local = ok ? 1 : 0, all = 0;
    MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all == 1;
}

Array1 array_of(int lower, const std::vector<double>& values)
{
    Array1 a("table", {lower}, {lower + static_cast<int>(values.size()) - 1});
    for (std::size_t q = 0; q < values.size(); ++q) a(lower + static_cast<int>(q)) = values[q];
    return a;
}

// The choice by its definition: the first index at the smallest distance (a
// NaN distance is no distance; with none at all, the first row).
int nearest_by_search(const Array1& table, double rho)
{
    int best = table.lower(0);
    double distance = std::numeric_limits<double>::quiet_NaN();
    for (int k = table.lower(0); k <= table.upper(0); ++k) {
        const double d = std::abs(table(k) - rho);
        if (!std::isnan(d) && (std::isnan(distance) || d < distance)) {
            distance = d;
            best = k;
        }
    }
    return best;
}

void reset_cooling() { emergence::newton_state = {}; }

// A table of three rows with distinct temperatures and times, so the energy
// tells which row a cell took: rows -1, 0, 1 at densities 1, 2, 3 and times
// tau, 2 tau, 3 tau, the rest of the allocated rows far away with 7 tau.
void small_table(double tau)
{
    sd::rho_ref.fill(1.0e6);
    sd::t_ref.fill(100.0);
    sd::tau_ref.fill(7.0 * tau);
    for (int row = -1; row <= 1; ++row) {
        sd::rho_ref(row) = row + 2.0;
        sd::t_ref(row) = 10.0 * (row + 2);
        sd::tau_ref(row) = tau * (row + 2);
    }
}

double relaxed(double e, double t, double tau, double dt)
{
    const double a = dt / tau;
    return (t * a / (gamma_ - 1.0) + e) / (a + 1.0);
}

}  // namespace

TEST(NewtonCooling, LevelNearestZeroTakesTheLowerOfTwoEquallyNearCentres)
{
    const struct {
        int lower;
        std::vector<double> zc;
        int expected;
    } cases[] = {
        {-1, {-1.5, -0.5, 0.5, 1.5}, 0},       // z = 0 on a face: the lower centre
        {-1, {-3.0, -1.0, 0.25, 2.0}, 1},      // one nearest
        {-1, {2.0, 3.0, 4.0, 5.0}, -1},        // all above: the lowest index
        {-1, {-5.0, -4.0, -3.0, -2.0}, 2},     // all below: the highest
        {-1, {-0.0, 0.0, 1.0, 2.0}, -1},       // signed zeros tie
        {3, {7.0, -7.0, 7.0}, 3},              // the first of three ties
    };
    for (const auto& c : cases) EXPECT_EQ(emergence::nearest_to_zero(array_of(c.lower, c.zc)), c.expected);
}

// The sorted search gives the row the plain search gives, on tables in any
// order, with repeated densities, NaN entries, and densities exactly halfway,
// on the rows, off both ends and not numbers.
TEST(NewtonCooling, NearestRowIsTheFirstOfTheNearest)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> tables = {
        {3.0, 1.0, 2.0},
        {1.0, 3.0, 3.0, 1.0, 2.0, 2.0},
        {5.0},
        {nan, 2.0, nan, 1.0},
        {0.5, 0.25, 0.125, 0.0625, 0.03125},
        {1e-9, 1e-9, 2.0, 1e300},
    };
    std::mt19937 random(7);
    for (const auto& values : tables) {
        const Array1 table = array_of(-1, values);
        emergence::ReferenceRows rows;
        rows.build(table);
        std::vector<double> probes = {0.0, -1.0, 1.5, 2.5, 1e-300, 1e308, inf, -inf, nan};
        for (double v : values) {
            probes.push_back(v);
            probes.push_back(std::nextafter(v, 0.0));
            for (double w : values) probes.push_back(0.5 * (v + w));  // halfway, often exactly
        }
        std::uniform_real_distribution<double> spread(-1.0, 6.0);
        for (int p = 0; p < 200; ++p) probes.push_back(spread(random));
        for (double r : probes) EXPECT_EQ(rows.nearest(r), nearest_by_search(table, r)) << r << " in table of " << values.size();
    }
    // Halfway between the densities of rows 0 and 1, and a density that two
    // rows share: the lower index both times.
    const Array1 table = array_of(-1, {4.0, 1.0, 3.0, 1.0});
    emergence::ReferenceRows rows;
    rows.build(table);
    EXPECT_EQ(rows.nearest(2.0), 0);
    EXPECT_EQ(rows.nearest(1.0), 0);
    EXPECT_EQ(rows.nearest(3.5), -1);
}

// z from -1 to 1 in 16 cells puts z = 0 on the face between global cells 8
// and 9 (centres -1/16 and +1/16, exactly): cells 8 and up relax, the rest
// never change, on every split of the column, and the ghost layers agree
// with the cells they copy; a block wholly below keeps its energy in every
// call, and the search of zc is not repeated.
TEST(NewtonCooling, LayersFromTheLevelNearestZeroUpRelaxOnEveryLayout)
{
    StateOptions o;
    o.cells = {16, 16, 16};
    o.domain = {-1, 1, -1, 1, -1, 1};
    o.gamma = gamma_;
    for (const auto& layout : process_layouts()) {
        o.procs = layout.procs;
        quor3d_test::make_state(o);
        reset_cooling();
        small_table(0.5);
        sd::rho.fill(2.0);  // row 0: t_ref 20, tau 1
        sd::energy.fill(3.0);
        sd::dt = 0.25;
        emergence::newton_relax();
        const double once = relaxed(3.0, 20.0, 1.0, 0.25);
        // Ghost layers included: they hold their owners' cooled values
        // (the faces are periodic), whichever process relaxed them.
        bool ok = true;
        for (int k = -1; k <= sd::nz + 2; ++k) {
            const int level = (sd::nz * sd::coordinates[0] + k + 15) % 16 + 1;
            for (int j = -1; j <= sd::ny + 2; ++j)
                for (int i = -1; i <= sd::nx + 2; ++i) ok = ok && sd::energy(i, j, k) == (level >= 8 ? once : 3.0);
        }
        EXPECT_TRUE(everywhere(ok)) << describe(layout);
        const bool below = sd::nz * sd::coordinates[0] + sd::nz < 8;
        EXPECT_EQ(emergence::newton_state.run_loop, !below) << describe(layout);

        // The second call relaxes the same layers, whatever zc says now.
        sd::zc.fill(100.0);
        emergence::newton_relax();
        const double twice = relaxed(once, 20.0, 1.0, 0.25);
        ok = true;
        for (int k = 1; k <= sd::nz; ++k) {
            const int level = sd::nz * sd::coordinates[0] + k;
            for (int j = 1; j <= sd::ny; ++j)
                for (int i = 1; i <= sd::nx; ++i) ok = ok && sd::energy(i, j, k) == (level >= 8 ? twice : 3.0);
        }
        EXPECT_TRUE(everywhere(ok)) << describe(layout);
    }
}

// The row is chosen by density alone, and gives both the temperature and
// the time: a cell halfway between rows -1 and 0 takes row -1, one on row 1
// takes row 1, whatever its own level's row holds; the relaxation is
// backward Euler, nearly nothing for a very long time and the reference
// energy for a very short one; the first ghost layer in x and y is relaxed
// like the interior.
TEST(NewtonCooling, RowByDensityAndTheLimitsOfTheRelaxationTime)
{
    StateOptions o;
    o.cells = {4, 4, 4};
    o.domain = {-1, 1, -1, 1, 0.5, 4.5};  // all above z = 0
    o.gamma = gamma_;
    o.faces = {2, 2, 2, 2, 2, 2};         // walls: every ghost layer is this block's own copy
    // The row a cell takes; its time is the base times row + 2 (small_table).
    const struct {
        double rho;
        double base;
        int row;
    } cases[] = {{1.5, 2.0, -1}, {3.0, 2.0, 1}, {2.4, 1e12, 0}, {2.6, 1e-13, 1}};
    const double dt = 0.1;
    for (const auto& c : cases) {
        quor3d_test::make_state(o);
        reset_cooling();
        small_table(c.base);
        sd::rho.fill(c.rho);
        sd::energy.fill(5.0);
        sd::dt = dt;
        emergence::newton_relax();
        const double t = 10.0 * (c.row + 2), tau = c.base * (c.row + 2);
        const double e = relaxed(5.0, t, tau, dt);
        bool ok = true;
        for (int k = 1; k <= sd::nz; ++k)
            for (int j = -1; j <= sd::ny + 1; ++j)
                for (int i = -1; i <= sd::nx + 1; ++i) ok = ok && sd::energy(i, j, k) == e;
        EXPECT_TRUE(everywhere(ok)) << c.rho << " " << tau;
        if (tau > 1.0e6) EXPECT_NEAR(e, 5.0, 1e-10);
        if (tau < 1.0e-6) EXPECT_NEAR(e, t / (gamma_ - 1.0), 1e-9);
    }
}

// Every row is the reference state of one global level of the initial
// atmosphere: the process's own levels first, in their order, then every
// other level once; densities are those the atmosphere was built with,
// floored as the run floors it, bit for bit, and the relaxation time is tau0
// at z = 0, shorter below, longer above up to its cap. The restart path
// rebuilds the same table.
TEST(NewtonCooling, ReferenceTableIsTheInitialColumnOnEveryLayout)
{
    StateOptions o = atmosphere_column(48);
    for (const auto& layout : process_layouts()) {
        o.procs = layout.procs;
        quor3d_test::make_state(o);
        start_fields::equilibrium();
        quor3d::apply_density_floor();

        // The column as the atmosphere holds it: every level from the
        // process whose layers -1..nz+2 include it.
        const int ng = sd::nz_global, levels = ng + 4;
        std::vector<double> local(levels, -1.0), column(levels);
        const int offset = sd::nz * sd::coordinates[0];
        for (int iz = -1; iz <= sd::nz + 2; ++iz) local[offset + iz + 1] = sd::rho(1, 1, iz);
        MPI_Allreduce(local.data(), column.data(), levels, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

        bool own = true;
        for (int iz = -1; iz <= sd::nz + 2; ++iz) own = own && sd::rho_ref(iz) == sd::rho(1, 1, iz);
        EXPECT_TRUE(everywhere(own)) << describe(layout);

        std::vector<double> rows(sd::rho_ref.data(), sd::rho_ref.data() + sd::rho_ref.size());
        std::sort(rows.begin(), rows.end());
        std::vector<double> expected = column;
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(everywhere(rows == expected)) << describe(layout);

        // Temperature and time belong to their row's level.
        int z0 = 0;
        for (int g = -1; g <= ng + 2; ++g) {
            const double zc_g = (sd::zb_global(g) + sd::zb_global(g - 1)) * 0.5;
            const double zc_z0 = (sd::zb_global(z0) + sd::zb_global(z0 - 1)) * 0.5;
            if (std::abs(zc_g) < std::abs(zc_z0)) z0 = g;
        }
        const double rho0 = column[z0 + 1];
        bool rows_ok = true;
        for (int row = -1; row <= ng + 2; ++row) {
            const auto level = std::find(column.begin(), column.end(), sd::rho_ref(row)) - column.begin() - 1;
            const double zc_l = (sd::zb_global(level) + sd::zb_global(level - 1)) * 0.5;
            const double t = zc_l <= 0.0 ? 1.0 - 2.0 * (gamma_ - 1.0) * zc_l / gamma_ : 1.0;
            rows_ok = rows_ok && std::abs(sd::t_ref(row) - t) <= 1e-14 * t;
            const double tau = sd::tau_ref(row);
            rows_ok = rows_ok && std::isfinite(tau) && tau > 0.0 && tau <= emergence::tau_max;
            if (sd::rho_ref(row) == rho0) rows_ok = rows_ok && tau == emergence::tau0;
            if (sd::rho_ref(row) > rho0) rows_ok = rows_ok && tau < emergence::tau0;
            if (sd::rho_ref(row) < rho0) rows_ok = rows_ok && tau > emergence::tau0;
        }
        EXPECT_TRUE(everywhere(rows_ok)) << describe(layout);
        // The thin top of this atmosphere reaches the cap.
        EXPECT_EQ(*std::max_element(sd::tau_ref.data(), sd::tau_ref.data() + sd::tau_ref.size()), emergence::tau_max);

        const std::vector<double> tables[3] = {
            {sd::rho_ref.data(), sd::rho_ref.data() + sd::rho_ref.size()},
            {sd::t_ref.data(), sd::t_ref.data() + sd::t_ref.size()},
            {sd::tau_ref.data(), sd::tau_ref.data() + sd::tau_ref.size()}};
        for (auto* a : {&sd::rho_ref, &sd::t_ref, &sd::tau_ref}) a->fill(-1.0);
        start_fields::reduced_ref();
        EXPECT_TRUE(everywhere(tables[0] == std::vector<double>(sd::rho_ref.data(), sd::rho_ref.data() + sd::rho_ref.size())));
        EXPECT_TRUE(everywhere(tables[1] == std::vector<double>(sd::t_ref.data(), sd::t_ref.data() + sd::t_ref.size())));
        EXPECT_TRUE(everywhere(tables[2] == std::vector<double>(sd::tau_ref.data(), sd::tau_ref.data() + sd::tau_ref.size())));
    }
}

// 16 cells over z = -30 .. 30: the cells above z = 0 are 3.75 units tall and
// the integrated column turns negative above the first of them. The table
// floors those densities as the run floors the atmosphere's, so every row's
// time is a finite positive number (the cap, at the floor), and a step of
// cooling on the floored atmosphere leaves every energy finite.
TEST(NewtonCooling, CoarseGridTableStaysFiniteAtTheDensityFloor)
{
    StateOptions o = atmosphere_column(16);
    for (const auto& layout : process_layouts()) {
        o.procs = layout.procs;
        quor3d_test::make_state(o);
        reset_cooling();
        start_fields::equilibrium();
        bool rows_ok = true, floored_rows = false;
        for (int row = -1; row <= sd::nz_global + 2; ++row) {
            const double r = sd::rho_ref(row), tau = sd::tau_ref(row);
            rows_ok = rows_ok && r >= constants::density_floor && std::isfinite(tau) && tau > 0.0 &&
                      tau <= emergence::tau_max;
            if (r == constants::density_floor) {
                floored_rows = true;
                rows_ok = rows_ok && tau == emergence::tau_max;
            }
        }
        EXPECT_TRUE(everywhere(rows_ok)) << describe(layout);
        EXPECT_TRUE(floored_rows) << describe(layout);  // the grid is coarse enough to need the floor

        quor3d::apply_density_floor();
        sd::dt = 0.05;
        emergence::newton_relax();
        emergence::newton_relax();
        bool finite = true;
        for (std::size_t n = 0; n < sd::energy.size(); ++n) finite = finite && std::isfinite(sd::energy.data()[n]);
        EXPECT_TRUE(everywhere(finite)) << describe(layout);
    }
}
