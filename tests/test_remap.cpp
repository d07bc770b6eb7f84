// The remap on its own, with states and advection velocities set in the
// test: uniform states stay uniform, mass, internal energy and magnetic
// flux are conserved, the face field stays divergence-free, and the energy
// correction heats exactly the cells that lost kinetic energy.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "layouts.hpp"
#include "remap.hpp"
#include "remap_support.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "sweep.hpp"

namespace {

using constants::bc_other;
using constants::bc_periodic;
using quor3d::Array3;
using namespace quor3d_test;
constexpr double pi = std::numbers::pi;

// Collective over MPI_COMM_WORLD: all processes must reach it, and in the same order as the other
// reductions, or the run hangs. The order of summation changes with the process layout, so sums
// are compared within a tolerance and not exactly.
double global_sum(double local)
{
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return global;
}

// Also serves as a global minimum when the argument and the result are both negated: local minima
// 0.4 and 0.7 go in as -0.4 and -0.7, the maximum is -0.4, and the negated result is 0.4.
// Collective like global_sum.
double global_max(double local)
{
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// Largest |a - value| / |value| over the whole array, ghosts included.
double deviation(const Array3& a, double value)
{
    // The difference is divided by |value|, so the expected value must not be zero. Arrays that
    // should be zero go through largest_magnitude instead.
    double worst = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) worst = std::max(worst, std::abs(a.data()[n] - value) / std::abs(value));
    return global_max(worst);
}

// Absolute counterpart of deviation, for arrays whose expected content is exactly zero. It scans
// the raw storage, so a stray value in a ghost cell counts as much as one in the interior.
double largest_magnitude(const Array3& a)
{
    double worst = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) worst = std::max(worst, std::abs(a.data()[n]));
    return global_max(worst);
}

// Sets the velocities that carry the remap, which are separate from vx, vy and vz, the velocities
// being remapped. The boundary call must come after the node values, because expansion reads nodes
// outside the interior: for cell -1 it reaches index -2.
void set_advection(const Field3& ux, const Field3& uy, const Field3& uz)
{
    set_nodes(sd::vx1, ux);
    set_nodes(sd::vy1, uy);
    set_nodes(sd::vz1, uz);
    boundary::remap_v_bcs();
}

// The Lagrangian volume over the fixed one, (1 + dt div), as the first sweep
// of every order forms it from the face-mean advection velocities.
double expansion(int i, int j, int k)
{
    // Velocity through the x-face a, as the mean of the four nodes at its corners: corner values
    // 1, 2, 3 and 4 give 2.5. The lambdas for y and z do the same with the indices exchanged.
    auto wx = [&](int a) {
        return 0.25 * (sd::vx1(a, j, k) + sd::vx1(a, j - 1, k) + sd::vx1(a, j, k - 1) + sd::vx1(a, j - 1, k - 1));
    };
    auto wy = [&](int a) {
        return 0.25 * (sd::vy1(i, a, k) + sd::vy1(i - 1, a, k) + sd::vy1(i, a, k - 1) + sd::vy1(i - 1, a, k - 1));
    };
    auto wz = [&](int a) {
        return 0.25 * (sd::vz1(i, j, a) + sd::vz1(i - 1, j, a) + sd::vz1(i, j - 1, a) + sd::vz1(i - 1, j - 1, a));
    };
    // Difference of the two opposite face means over the cell width, for each axis. The brackets
    // add y and z first and x last; another grouping could change the last bits. With dt = 0.02
    // and a divergence of 0.5 the function returns 1.01.
    const double div =
        ((wy(j) - wy(j - 1)) / sd::dyb(j) + (wz(k) - wz(k - 1)) / sd::dzb(k)) + (wx(i) - wx(i - 1)) / sd::dxb(i);
    return 1.0 + sd::dt * div;
}

// Ghost cells are left out because they repeat cells owned elsewhere and would be counted twice in
// a total. Collective through global_sum, so every process has to call it.
template <typename F>
double interior_sum(F f)
{
    double s = 0.0;
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i) s += f(i, j, k);
    return global_sum(s);
}

// Gives all six faces the same boundary kind, so a box is either periodic along every axis or
// closed along every axis. The cell counts are those of the whole grid, shared out over
// layout.procs.
StateOptions options(const Layout& layout, std::array<int, 3> cells, bool periodic)
{
    StateOptions o;
    o.cells = cells;
    o.procs = layout.procs;
    const int kind = periodic ? bc_periodic : bc_other;
    o.faces = {kind, kind, kind, kind, kind, kind};
    return o;
}

// Steps 1 to 6 take each remainder modulo 6 once and so run every sweep order. The state is filled
// afresh for each step, ghosts included, so an error belongs to one order and cannot build up from
// earlier ones.
TEST(Remap, UniformStateStaysUniformUnderEverySweepOrder)
{
    // Periodic on a uniform grid: a stretched grid's ghost cells are not
    // the periodic images of the cells they stand for.
    for (const auto& layout : process_layouts()) {
            make_state(options(layout, {16, 16, 16}, true));
            // With the correction on, delta_ke is really computed, so the exact zero expected of
            // it below tests the kinetic-energy terms and not just a cleared array.
            sd::rke = true;
            const std::string where = describe(layout);
            for (int step = 1; step <= 6; ++step) {
                sd::rho.fill(1.3);
                sd::energy.fill(2.1);
                sd::vx.fill(0.3);
                sd::vy.fill(-0.2);
                sd::vz.fill(0.15);
                sd::bx.fill(0.5);
                sd::by.fill(-0.7);
                sd::bz.fill(0.9);
                // The advection velocity is uniform, so its divergence is zero and the Lagrangian
                // volume equals the fixed one. That is why the density needs no division by
                // expansion here.
                sd::vx1.fill(0.3);
                sd::vy1.fill(-0.2);
                sd::vz1.fill(0.15);
                sd::dt = 0.05;
                remap::eulerian_remap(step);
                const std::string at = where + ", step " + std::to_string(step);
                EXPECT_LT(deviation(sd::rho, 1.3), 1e-14) << at;
                EXPECT_LT(deviation(sd::energy, 2.1), 1e-14) << at;
                EXPECT_LT(deviation(sd::vx, 0.3), 1e-14) << at;
                EXPECT_LT(deviation(sd::vy, -0.2), 1e-14) << at;
                EXPECT_LT(deviation(sd::vz, 0.15), 1e-14) << at;
                EXPECT_LT(deviation(sd::bx, 0.5), 1e-14) << at;
                EXPECT_LT(deviation(sd::by, -0.7), 1e-14) << at;
                EXPECT_LT(deviation(sd::bz, 0.9), 1e-14) << at;
                // Every kinetic-energy term vanishes where the velocity is uniform.
                EXPECT_EQ(largest_magnitude(sd::delta_ke), 0.0) << at;
                // The last test sets these three to 1 before it calls the sweeps by hand. After
                // the driver has run, their sum must be 0.
                EXPECT_EQ(sd::xpass + sd::ypass + sd::zpass, 0) << at;
            }
        }
}

// Each step imitates a Lagrangian step by changing the density with the cell volume, then remaps
// back to the fixed grid. The totals must match those taken before the first step. The 18 steps go
// through the six sweep orders three times.
TEST(Remap, MassAndInternalEnergyConservedInClosedAndPeriodicBoxes)
{
    for (const auto& layout : process_layouts())
        for (bool periodic : {false, true}) {
            make_state(options(layout, {16, 16, 16}, periodic));
            sd::rke = false;
            set_cells(sd::rho, [](double x, double y, double z) {
                return 1.0 + 0.5 * std::sin(2 * pi * x) * std::cos(2 * pi * y) + 0.3 * std::cos(2 * pi * z);
            });
            set_cells(sd::energy, [](double x, double y, double z) { return 2.0 + std::sin(2 * pi * (x + y - z)); });
            set_nodes(sd::vx, [](double x, double y, double) { return std::sin(2 * pi * x) * y; });
            boundary::boundary_conditions();
            sd::dt = 0.02;
            // Taken before any division by expansion, on the fixed volumes cv. The later sums
            // follow a remap and so use the same volumes, which makes them directly comparable.
            const double mass0 = interior_sum([](int i, int j, int k) { return sd::rho(i, j, k) * sd::cv(i, j, k); });
            const double heat0 = interior_sum([](int i, int j, int k) {
                return sd::rho(i, j, k) * sd::energy(i, j, k) * sd::cv(i, j, k);
            });
            const std::string where = describe(layout) + (periodic ? ", periodic" : ", closed");
            double worst_mass = 0.0, worst_heat = 0.0, floor_seen = 1.0;
            for (int step = 1; step <= 18; ++step) {
                // The phase moves on with every step, so each remap gets a different flow and
                // errors cannot hide in a pattern that repeats.
                const double t = 1.37 * step;
                set_advection([t](double x, double y, double z) { return 0.6 * std::sin(2 * pi * (y + z) + t) + 0.3 * std::cos(2 * pi * x); },
                              [t](double x, double y, double z) { return 0.5 * std::cos(2 * pi * (x - z) + t) - 0.2 * std::sin(2 * pi * y); },
                              [t](double x, double y, double z) { return 0.4 * std::sin(2 * pi * (x + 2 * y) - t) + 0.2 * std::sin(2 * pi * z); });
                // The moved density, as the Lagrangian step leaves it: the same
                // mass in the Lagrangian volume.
                for (int k = -1; k <= sd::nz + 2; ++k)
                    for (int j = -1; j <= sd::ny + 2; ++j)
                        for (int i = -1; i <= sd::nx + 2; ++i) sd::rho(i, j, k) /= expansion(i, j, k);
                // The loop above divided ghost cells by their own expansion as well. The boundary
                // values are imposed again so that the remap starts from ghosts that fit the
                // changed interior.
                boundary::density_bcs();
                // A nonzero filling makes the check for zero after the remap meaningful: an array
                // that was already zero would pass even if nothing had cleared it.
                sd::delta_ke.fill(7.0);
                remap::eulerian_remap(step);
                const double mass = interior_sum([](int i, int j, int k) { return sd::rho(i, j, k) * sd::cv(i, j, k); });
                worst_mass = std::max(worst_mass, std::abs(mass - mass0) / mass0);
                const double heat = interior_sum([](int i, int j, int k) {
                    return sd::rho(i, j, k) * sd::energy(i, j, k) * sd::cv(i, j, k);
                });
                worst_heat = std::max(worst_heat, std::abs(heat - heat0) / heat0);
                EXPECT_EQ(largest_magnitude(sd::delta_ke), 0.0) << where << ": without rke delta_ke is cleared";
                // The smallest density over all processes and all steps, ghosts included, found by
                // negating the argument and the result of global_max. Keeping the running minimum
                // catches a dip that has gone again by the last step.
                floor_seen = std::min(floor_seen, -global_max(-*std::min_element(sd::rho.data(), sd::rho.data() + sd::rho.size())));
            }
            EXPECT_LT(worst_mass, 1e-13) << where;
            EXPECT_LT(worst_heat, 1e-13) << where;
            EXPECT_GT(floor_seen, 1e-3) << where << ": the density stays far above the floor";
        }
}

// Net flux out of each interior cell over the largest face flux: the
// divergence of the face field in units of its size.
double divergence(double& scale)
{
    // The field must not be zero everywhere, since the result is divided by the largest flux. That
    // flux is also handed back through scale, which lets a caller see how far the field itself has
    // decayed.
    double worst = 0.0, big = 0.0;
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i) {
                // Areas of the faces normal to x, y and z. Multiplying by them turns the field
                // into fluxes, so the net sum is right for cells of unequal width too. The lower
                // faces have index i - 1, j - 1 and k - 1, so face 0 must hold valid values.
                const double ax = sd::dyb(j) * sd::dzb(k), ay = sd::dxb(i) * sd::dzb(k), az = sd::dxb(i) * sd::dyb(j);
                const double net = (sd::bx(i, j, k) - sd::bx(i - 1, j, k)) * ax +
                                   (sd::by(i, j, k) - sd::by(i, j - 1, k)) * ay +
                                   (sd::bz(i, j, k) - sd::bz(i, j, k - 1)) * az;
                worst = std::max(worst, std::abs(net));
                big = std::max({big, std::abs(sd::bx(i, j, k) * ax), std::abs(sd::by(i, j, k) * ay),
                                std::abs(sd::bz(i, j, k) * az)});
            }
    // Both maxima are reduced before the division, so every process gets the same ratio. Dividing
    // first would weigh each process by its own largest flux, which may be zero where the field
    // has not reached.
    scale = global_max(big);
    return global_max(worst) / scale;
}

// A face field from the vector potential A_z(x, y) at the z-edges: the
// flux through each face is a difference of A_z along the face, so the net
// flux out of every cell vanishes (to rounding).
void field_from_potential(const Field3& az, double bz0)
{
    // Starts at i = 0 to fill the lower face of the first cell; the loop for by starts at j = 0
    // for the same reason. Example with corner potentials 1 and 2 below, 4 and 8 above, per unit
    // height: the x-faces give (8 - 2) - (4 - 1) = 3, the y-faces -(8 - 4) + (2 - 1) = -3, and the
    // net flux is 0.
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 0; i <= sd::nx; ++i)
                sd::bx(i, j, k) = (az(sd::xb(i), sd::yb(j), 0) - az(sd::xb(i), sd::yb(j - 1), 0)) / sd::dyb(j);
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 0; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i)
                sd::by(i, j, k) = -(az(sd::xb(i), sd::yb(j), 0) - az(sd::xb(i - 1), sd::yb(j), 0)) / sd::dxb(i);
    // A constant bz enters and leaves each cell in equal amounts, so it adds nothing to the net
    // flux.
    set_face(2, [bz0](double, double, double) { return bz0; });
}

// In 30 steps of 0.02 the flow carries the loop by 0.6 in x, 0.3 in y and 0.15 in z, and every
// sweep order is used five times. The divergence is measured after each step, so one bad order
// cannot be masked by later ones.
TEST(Remap, FieldLoopCarriedByAUniformFlowStaysDivergenceFree)
{
    for (const auto& layout : process_layouts()) {
        make_state(options(layout, {16, 16, 16}, true));
        sd::rke = false;
        sd::rho.fill(1.0);
        sd::energy.fill(1.0);
        // A cone of radius 0.3 around (0.5, 0.5): inside, the potential falls linearly from 3e-4
        // and the field strength is about 1e-3; outside, both are zero.
        field_from_potential([](double x, double y, double) {
            return 1e-3 * std::max(0.0, 0.3 - std::hypot(x - 0.5, y - 0.5));
        }, 0.0);
        boundary::boundary_conditions();
        double scale0 = 0.0;
        const double start = divergence(scale0);
        EXPECT_LT(start, 1e-14) << describe(layout);
        sd::dt = 0.02;
        double worst = 0.0, scale = 0.0;
        for (int step = 1; step <= 30; ++step) {
            // Both sets of velocities are reset every step so that the flow stays exactly uniform.
            // No boundary call stands in this loop, so each remap starts from the ghost values
            // left by the one before.
            sd::vx.fill(1.0);
            sd::vy.fill(0.5);
            sd::vz.fill(0.25);
            sd::vx1.fill(1.0);
            sd::vy1.fill(0.5);
            sd::vz1.fill(0.25);
            remap::eulerian_remap(step);
            // divergence overwrites scale on each call, so after the loop it holds the largest
            // flux of the last step, which is compared with scale0 below.
            worst = std::max(worst, divergence(scale));
        }
        EXPECT_LT(worst, 1e-13) << describe(layout);
        // The loop is carried, not lost: its largest face flux has fallen by
        // numerical diffusion only.
        EXPECT_GT(scale, 0.5 * scale0) << describe(layout);
    }
}

// Flux through every plane of constant global index along each axis.
std::array<std::vector<double>, 3> plane_fluxes()
{
    std::array<std::vector<double>, 3> out;
    const std::array<int, 3> global{sd::nx_global, sd::ny_global, sd::nz_global};
    for (int d = 0; d < 3; ++d) {
        // Indexed by global face number. Each process adds only its own part of a plane and leaves
        // zeros elsewhere, so the reduction joins the parts. The loops start at 1, so slot 0 stays
        // zero: in a periodic box face 0 is the same plane as the last face.
        std::vector<double> local(global[d] + 1, 0.0);
        const Array3& b = d == 0 ? sd::bx : d == 1 ? sd::by : sd::bz;
        for (int k = 1; k <= sd::nz; ++k)
            for (int j = 1; j <= sd::ny; ++j)
                for (int i = 1; i <= sd::nx; ++i) {
                    const double area = d == 0 ? sd::dyb(j) * sd::dzb(k) : d == 1 ? sd::dxb(i) * sd::dzb(k) : sd::dxb(i) * sd::dyb(j);
                    local[global_index(d, d == 0 ? i : d == 1 ? j : k)] += b(i, j, k) * area;
                }
        out[d].assign(local.size(), 0.0);
        MPI_Allreduce(local.data(), out[d].data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_SUM,
                      MPI_COMM_WORLD);
    }
    return out;
}

// Compares each plane with itself before and after 18 steps, which is stricter than comparing
// totals: flux moved from one plane to the next would show.
TEST(Remap, MagneticFluxThroughEveryPeriodicCrossSectionConserved)
{
    for (const auto& layout : process_layouts()) {
        make_state(options(layout, {16, 16, 16}, true));
        sd::rke = true;
        // Unlike in the conservation test, the density is not divided by expansion during the
        // steps, because only the magnetic flux is checked here.
        set_cells(sd::rho, [](double x, double y, double z) { return 1.0 + 0.3 * std::sin(2 * pi * (x + y + z)); });
        sd::energy.fill(1.0);
        // A net field along x, y and z (from the ghost-free uniform parts) and a
        // non-uniform part that is not divergence-free: the flux through each
        // plane is kept whatever the divergence.
        set_face(0, [](double, double y, double z) { return 0.4 + 0.2 * std::sin(2 * pi * (y - z)); });
        set_face(1, [](double x, double y, double z) { return -0.3 + 0.1 * std::cos(2 * pi * (x + z)) * std::sin(2 * pi * y); });
        set_face(2, [](double x, double y, double z) { return 0.2 + 0.2 * std::sin(2 * pi * x) * std::cos(2 * pi * (y + z)); });
        boundary::boundary_conditions();
        const auto before = plane_fluxes();
        sd::dt = 0.02;
        for (int step = 1; step <= 18; ++step) {
            const double t = 0.9 * step;
            set_nodes(sd::vx, [](double, double y, double) { return 0.3 * y; });
            set_advection([t](double x, double y, double z) { return 0.5 * std::sin(2 * pi * (y + z) + t) + 0.2 * std::cos(2 * pi * x); },
                          [t](double x, double y, double z) { return 0.4 * std::cos(2 * pi * (x - z) + t) - 0.2 * std::sin(2 * pi * y); },
                          [t](double x, double y, double z) { return 0.3 * std::sin(2 * pi * (x + 2 * y) - t); });
            boundary::velocity_bcs();
            remap::eulerian_remap(step);
            // Run after every remap, as a check that heating the gas leaves the magnetic flux
            // alone.
            remap::energy_correction();
        }
        const auto after = plane_fluxes();
        for (int d = 0; d < 3; ++d) {
            double worst = 0.0, size = 0.0;
            for (std::size_t g = 1; g < before[d].size(); ++g) {
                worst = std::max(worst, std::abs(after[d][g] - before[d][g]));
                size = std::max(size, std::abs(before[d][g]));
            }
            // Guards the next check against being empty. The sine and cosine parts cancel over a
            // whole plane, so the flux comes from the uniform parts 0.4, -0.3 and 0.2 times the
            // cross-section, and must be clearly nonzero.
            EXPECT_GT(size, 0.1) << describe(layout) << ", axis " << d;
            // The bound scales with the largest flux along the axis: a size of 0.4 allows a change
            // of 6.4e-14.
            EXPECT_LT(worst, 1e-14 * size * 16) << describe(layout) << ", axis " << d;
        }
    }
}

TEST(EnergyCorrection, HeatsOnlyInteriorCellsThatLostKineticEnergy)
{
    for (const auto& layout : process_layouts()) {
        make_state(options(layout, {16, 16, 16}, true));
        // Energy and density are functions of the global index, so the expected values do not
        // depend on the layout. In ghosts outside the box the formula is used without wrapping, so
        // they start with values that differ from their periodic images.
        auto e0 = [](const std::array<int, 3>& g) { return 1.0 + 0.01 * g[0] + 0.02 * g[1] + 0.03 * g[2]; };
        auto rho0 = [](const std::array<int, 3>& g) { return 2.0 + 0.1 * g[0] - 0.05 * g[2]; };
        const double loss = 0.75;
        const std::array<int, 3> lost{3, 4, 5}, gained{5, 2, 6};
        for (int k = -1; k <= sd::nz + 2; ++k)
            for (int j = -1; j <= sd::ny + 2; ++j)
                for (int i = -1; i <= sd::nx + 2; ++i) {
                    const std::array<int, 3> g{global_index(0, i), global_index(1, j), global_index(2, k)};
                    sd::energy(i, j, k) = e0(g);
                    sd::rho(i, j, k) = rho0(g);
                    const bool ghost = i < 1 || j < 1 || k < 1 || i > sd::nx || j > sd::ny || k > sd::nz;
                    // Ghost cells hold losses too (the remap deposits there);
                    // they must heat nothing.
                    sd::delta_ke(i, j, k) = g == lost ? -loss : g == gained ? loss : ghost ? -5.0 : 0.0;
                }
        remap::energy_correction();
        int wrong = 0;
        double least = 0.0;
        for (int k = -1; k <= sd::nz + 2; ++k)
            for (int j = -1; j <= sd::ny + 2; ++j)
                for (int i = -1; i <= sd::nx + 2; ++i) {
                    std::array<int, 3> g{global_index(0, i), global_index(1, j), global_index(2, k)};
                    // Starts at 0 and takes in the ghosts, so it ends negative if a negative entry
                    // is left anywhere, including the -5 put into ghost cells.
                    least = std::min(least, sd::delta_ke(i, j, k));
                    // Folds ghost indices back into 1 to 16: 0 becomes 16, -1 becomes 15, 17
                    // becomes 1, and 5 stays 5. Ghosts are thus expected to hold their image's
                    // energy, which shows that the correction also refreshes them.
                    for (int d = 0; d < 3; ++d) g[d] = (g[d] + 15) % 16 + 1;  // the periodic image
                    double want = e0(g);
                    // The loss becomes energy per unit mass through the cell mass. For cell (3, 4,
                    // 5) the density is 2 + 0.3 - 0.25 = 2.05 and the energy 1.26, so 1.26 + 0.75
                    // / (2.05 cv) is expected. Since g is already folded, ghost copies of this
                    // cell must be heated too. The comparison is exact, so the order of operations
                    // matters.
                    if (g == lost) want = want + loss / (rho0(g) * sd::cv(i, j, k));
                    wrong += sd::energy(i, j, k) != want;
                }
        int total = 0;
        MPI_Allreduce(&wrong, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_EQ(total, 0) << describe(layout);
        EXPECT_EQ(-global_max(-least), 0.0) << describe(layout) << ": only losses remain, as heat";
    }
}

// What a sweep along `axis` does with the faces of dm it has computed: sends
// the faces 1 and n-1 and fills the faces -1 and n+1 from what it receives
// or, without a neighbour, from the faces 0 and n. dm holds every plane.
void exchange_dm_faces(int axis, const pieces::Owned& dm)
{
    sweep::Work& w = sweep::work();
    // The two axes across the sweep, in rising order: y and z for axis 0, x and z for axis 1, x
    // and y for axis 2.
    const int lower = axis == 0 ? 1 : 0, upper = axis == 2 ? 1 : 2;
    const int n = sd::cells(axis), nb = sd::cells(lower), nc = sd::cells(upper);
    for (int side = 0; side < 2; ++side) {
        double* out = w.send[side].data();
        for (int c = 0; c <= nc + 1; ++c)
            for (int b = 0; b <= nb + 1; ++b) {
                int l[3];
                // Neighbours share a boundary face: face n of one is face 0 of the next. The face
                // n + 1 that one needs is therefore face 1 of the next, and the face -1 that the
                // next needs is face n - 1 of the first. With 16 cells, faces 1 and 15 are sent.
                l[axis] = side == 0 ? 1 : n - 1;
                l[lower] = b;
                l[upper] = c;
                *out++ = dm(l[0], l[1], l[2]);
            }
    }
    sweep::exchange_faces(axis);
    const sweep::Shared s = sweep::shared();
    sweep::WorkViews views = sweep::work_views(w);
    // Points the work views at the caller's dm, so that the received faces land in the array the
    // test inspects. This must precede the runs below, which take views as their target.
    views.dm = dm;
    const pieces::Planes all{-1, sd::nz + 2};
    if (axis == 0) sweep::exchanged_faces<0>(s, views, w).run(all);
    else if (axis == 1) sweep::exchanged_faces<1>(s, views, w).run(all);
    else sweep::exchanged_faces<2>(s, views, w).run(all);
}

TEST(MassFluxExchange, GhostFacePlanesComeFromTheNeighboursOrTheBoundaryFace)
{
    // dm holds a function of the global face index along the exchanged axis
    // and of the global transverse indices; ghost planes start as markers.
    for (const auto& layout : process_layouts())
        for (bool periodic : {true, false}) {
            make_state(options(layout, {16, 16, 16}, periodic));
            sweep::Work& w = sweep::work();
            // nz + 4 planes cover k from -1 to nz + 2, which is the range set by hold on the next
            // line. The view is taken only after both.
            w.dm.ensure(sd::nz + 4);
            w.dm.hold({-1, sd::nz + 2});
            const pieces::Owned dm = w.dm.view();
            const std::array<int, 3> global{sd::nx_global, sd::ny_global, sd::nz_global};
            for (int axis = 0; axis < 3; ++axis) {
                auto value = [&](int i, int j, int k) {
                    std::array<int, 3> g{global_index(0, i), global_index(1, j), global_index(2, k)};
                    // The remainder of a negative number is negative in C++, hence the second
                    // addition: with 16 faces, -1 becomes 15, 16 becomes 0 and 17 becomes 1. The
                    // transverse indices are not folded.
                    g[axis] = (g[axis] % global[axis] + global[axis]) % global[axis];  // faces n_global and 0 coincide
                    // Packs the indices into one number so that a mix-up of axes or planes shows:
                    // (3, 4, 5) gives 1 + 3 + 400 + 50000 = 50404. With these index ranges no
                    // value equals the marker -7.
                    return 1.0 + g[0] + 100.0 * g[1] + 10000.0 * g[2];
                };
                const int n = sd::cells(axis);
                for (int k = -1; k <= sd::nz + 2; ++k)
                    for (int j = -1; j <= sd::ny + 2; ++j)
                        for (int i = -1; i <= sd::nx + 2; ++i) {
                            const int a = axis == 0 ? i : axis == 1 ? j : k;
                            dm(i, j, k) = a >= 0 && a <= n ? value(i, j, k) : -7.0;
                        }
                exchange_dm_faces(axis, dm);
                int wrong = 0;
                for (int k = -1; k <= sd::nz + 2; ++k)
                    for (int j = -1; j <= sd::ny + 2; ++j)
                        for (int i = -1; i <= sd::nx + 2; ++i) {
                            const std::array<int, 3> l{i, j, k};
                            const int a = l[axis];
                            bool in_plane = true;
                            // The exchange covers transverse indices 0 to n + 1 only. The
                            // outermost ghosts, -1 and n + 2, must still hold the marker
                            // afterwards.
                            for (int d = 0; d < 3; ++d)
                                if (d != axis) in_plane = in_plane && l[d] >= 0 && l[d] <= sd::cells(d) + 1;
                            double want = -7.0;
                            if (a >= 0 && a <= n) {
                                want = value(i, j, k);
                            } else if ((a == -1 || a == n + 1) && in_plane) {
                                const bool lower = a == -1;
                                // The second argument of neighbour selects the side: false for the
                                // lower, true for the upper. MPI_PROC_NULL means there is no
                                // process there, so the nearest boundary face is expected to be
                                // repeated.
                                const bool edge = sd::neighbour(axis, !lower) == MPI_PROC_NULL;
                                std::array<int, 3> from = l;
                                if (edge) from[axis] = lower ? 0 : n;
                                want = value(from[0], from[1], from[2]);
                            }
                            wrong += dm(i, j, k) != want;
                        }
                int total = 0;
                MPI_Allreduce(&wrong, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
                EXPECT_EQ(total, 0) << describe(layout) << (periodic ? ", periodic" : ", walls") << ", axis " << axis;
            }
        }
}

// A sheared, compressing state on a stretched, partly walled grid, where the
// order of the three sweeps changes the result.
void order_sensitive_state(const Layout& layout)
{
    mixed_state(layout.procs);
    set_advection([](double x, double y, double z) { return 0.5 * std::sin(pi * x) * std::cos(y) + 0.1 * std::tanh(z); },
                  [](double x, double y, double z) { return 0.4 * std::cos(pi * x) * std::sin(y * z); },
                  [](double x, double y, double z) { return 0.3 * std::cos(pi * x) * std::sin(y + z); });
    sd::dt = 0.05;
}

std::vector<double> remapped_state()
{
    // Joins the gathered arrays in a fixed order, so two runs can be compared with one exact
    // vector comparison. delta_ke is included, so the kinetic-energy bookkeeping has to agree as
    // well.
    std::vector<double> all;
    for (const Array3* a : {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz, &sd::delta_ke}) {
        const auto g = gather(*a);
        all.insert(all.end(), g.begin(), g.end());
    }
    return all;
}

// Each face array times (ToFlux) or over the area of its face.
template <bool ToFlux>
void face_areas()
{
    // The hand-called sweeps work on fluxes, not field values, so they need this conversion before
    // and after. The bounds come from each array, so its ghosts are converted too. Multiplying and
    // then dividing by the same area can change the last bit, which matters because the results
    // are compared exactly.
    Array3* b[3] = {&sd::bx, &sd::by, &sd::bz};
    for (int d = 0; d < 3; ++d)
        for (int k = b[d]->lower(2); k <= b[d]->upper(2); ++k)
            for (int j = b[d]->lower(1); j <= b[d]->upper(1); ++j)
                for (int i = b[d]->lower(0); i <= b[d]->upper(0); ++i) {
                    const double area = d == 0 ? sd::dyb(j) * sd::dzb(k) : d == 1 ? sd::dxb(i) * sd::dzb(k) : sd::dxb(i) * sd::dyb(j);
                    double& x = (*b[d])(i, j, k);
                    x = ToFlux ? x * area : x / area;
                }
}

// Step i runs the sweeps in the order of its remainder modulo 6 (counted
// upwards for a negative i): the same numbers as the three sweeps called by
// hand in that order, and different numbers for every other order.
TEST(Remap, SweepOrderOfEachRemainderOfTheStepNumber)
{
    using Sweep = void (*)();
    const Sweep x = sweep::remap_x, y = sweep::remap_y, z = sweep::remap_z;
    // The steps give the remainders 0, 1, 2, 3, 4 and 5 in turn: 9 stands for 3, and -1 for 5. In
    // C++ -1 % 6 is -1, so the last case checks that the driver folds negative steps upwards.
    const struct {
        int step;
        Sweep order[3];
        const char* name;
    } cases[] = {{6, {x, y, z}, "x y z"}, {1, {y, z, x}, "y z x"}, {2, {z, x, y}, "z x y"},
                 {9, {x, z, y}, "x z y"}, {4, {z, y, x}, "z y x"}, {-1, {y, x, z}, "y x z"}};
    for (const auto& layout : process_layouts()) {
        std::vector<std::vector<double>> results;
        for (const auto& c : cases) {
            order_sensitive_state(layout);
            // The driven run starts with 3.0 and the hand-run one with 0.0. They can only agree if
            // the driver clears delta_ke before its sweeps.
            sd::delta_ke.fill(3.0);
            remap::eulerian_remap(c.step);
            const auto driven = remapped_state();

            // The remap has changed the arrays, so the same starting state is built again. Without
            // this the hand-called sweeps would continue from the driven result.
            order_sensitive_state(layout);
            sd::delta_ke.fill(0.0);
            sd::xpass = sd::ypass = sd::zpass = 1;
            face_areas<true>();
            for (Sweep sweep : c.order) sweep();
            face_areas<false>();
            EXPECT_TRUE(driven == remapped_state()) << describe(layout) << ", step " << c.step << ": " << c.name;
            results.push_back(driven);
        }
        // Compares all 15 pairs of orders. Without this a driver that ignored the order could pass
        // on a state where the order makes no difference.
        for (std::size_t a = 0; a < results.size(); ++a)
            for (std::size_t b = a + 1; b < results.size(); ++b)
                EXPECT_FALSE(results[a] == results[b]) << describe(layout) << ": " << cases[a].name << " and " << cases[b].name;
    }
}

}  // namespace
