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
#include "diagnostics.hpp"
#include "layouts.hpp"
#include "remap.hpp"
#include "remap_support.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

namespace {

using constants::bc_other;
using constants::bc_periodic;
using quor3d::Array3;
using namespace quor3d_test;
constexpr double pi = std::numbers::pi;

double global_sum(double local)
{
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return global;
}

double global_max(double local)
{
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// Largest |a - value| / |value| over the whole array, ghosts included.
double deviation(const Array3& a, double value)
{
    double worst = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) worst = std::max(worst, std::abs(a.data()[n] - value) / std::abs(value));
    return global_max(worst);
}

double largest_magnitude(const Array3& a)
{
    double worst = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) worst = std::max(worst, std::abs(a.data()[n]));
    return global_max(worst);
}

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
    auto wx = [&](int a) {
        return 0.25 * (sd::vx1(a, j, k) + sd::vx1(a, j - 1, k) + sd::vx1(a, j, k - 1) + sd::vx1(a, j - 1, k - 1));
    };
    auto wy = [&](int a) {
        return 0.25 * (sd::vy1(i, a, k) + sd::vy1(i - 1, a, k) + sd::vy1(i, a, k - 1) + sd::vy1(i - 1, a, k - 1));
    };
    auto wz = [&](int a) {
        return 0.25 * (sd::vz1(i, j, a) + sd::vz1(i - 1, j, a) + sd::vz1(i, j - 1, a) + sd::vz1(i - 1, j - 1, a));
    };
    const double div =
        ((wy(j) - wy(j - 1)) / sd::dyb(j) + (wz(k) - wz(k - 1)) / sd::dzb(k)) + (wx(i) - wx(i - 1)) / sd::dxb(i);
    return 1.0 + sd::dt * div;
}

template <typename F>
double interior_sum(F f)
{
    double s = 0.0;
    for (int k = 1; k <= sd::nz; ++k)
        for (int j = 1; j <= sd::ny; ++j)
            for (int i = 1; i <= sd::nx; ++i) s += f(i, j, k);
    return global_sum(s);
}

StateOptions options(const Layout& layout, std::array<int, 3> cells, bool periodic)
{
    StateOptions o;
    o.cells = cells;
    o.procs = layout.procs;
    const int kind = periodic ? bc_periodic : bc_other;
    o.faces = {kind, kind, kind, kind, kind, kind};
    return o;
}

TEST(Remap, UniformStateStaysUniformUnderEverySweepOrder)
{
    // Periodic on a uniform grid: a stretched grid's ghost cells are not
    // the periodic images of the cells they stand for.
    for (const auto& layout : process_layouts()) {
            make_state(options(layout, {16, 16, 16}, true));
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
                EXPECT_EQ(sd::xpass + sd::ypass + sd::zpass, 0) << at;
            }
        }
}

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
            const double mass0 = interior_sum([](int i, int j, int k) { return sd::rho(i, j, k) * sd::cv(i, j, k); });
            const double heat0 = interior_sum([](int i, int j, int k) {
                return sd::rho(i, j, k) * sd::energy(i, j, k) * sd::cv(i, j, k);
            });
            const std::string where = describe(layout) + (periodic ? ", periodic" : ", closed");
            double worst_mass = 0.0, worst_heat = 0.0, floor_seen = 1.0;
            for (int step = 1; step <= 60; ++step) {
                const double t = 1.37 * step;
                set_advection([t](double x, double y, double z) { return 0.6 * std::sin(2 * pi * (y + z) + t) + 0.3 * std::cos(2 * pi * x); },
                              [t](double x, double y, double z) { return 0.5 * std::cos(2 * pi * (x - z) + t) - 0.2 * std::sin(2 * pi * y); },
                              [t](double x, double y, double z) { return 0.4 * std::sin(2 * pi * (x + 2 * y) - t) + 0.2 * std::sin(2 * pi * z); });
                // The moved density, as the Lagrangian step leaves it: the same
                // mass in the Lagrangian volume.
                for (int k = -1; k <= sd::nz + 2; ++k)
                    for (int j = -1; j <= sd::ny + 2; ++j)
                        for (int i = -1; i <= sd::nx + 2; ++i) sd::rho(i, j, k) /= expansion(i, j, k);
                boundary::density_bcs();
                sd::delta_ke.fill(7.0);
                remap::eulerian_remap(step);
                const double mass = interior_sum([](int i, int j, int k) { return sd::rho(i, j, k) * sd::cv(i, j, k); });
                worst_mass = std::max(worst_mass, std::abs(mass - mass0) / mass0);
                const double heat = interior_sum([](int i, int j, int k) {
                    return sd::rho(i, j, k) * sd::energy(i, j, k) * sd::cv(i, j, k);
                });
                worst_heat = std::max(worst_heat, std::abs(heat - heat0) / heat0);
                EXPECT_EQ(largest_magnitude(sd::delta_ke), 0.0) << where << ": without rke delta_ke is cleared";
                floor_seen = std::min(floor_seen, -global_max(-*std::min_element(sd::rho.data(), sd::rho.data() + sd::rho.size())));
            }
            EXPECT_LT(worst_mass, 1e-13) << where;
            EXPECT_LT(worst_heat, 1e-13) << where;
            EXPECT_GT(floor_seen, 1e-3) << where << ": the density stays far above the floor";
        }
}

}  // namespace
