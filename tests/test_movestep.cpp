// The Lagrangian step on small states built here: states that must not
// move, gravity alone, the shock viscosity, the resistivity switch, the pass
// rule of the resistive sub-cycle, the energy balance of one resistive
// sub-step and the open-face velocity changes. Each runs on every process
// layout of the job.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "diagnostics.hpp"
#include "layouts.hpp"
#include "movestep.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "timestep.hpp"

namespace {

using quor3d::Array3;
using quor3d_test::describe;
using quor3d_test::process_layouts;
using quor3d_test::StateOptions;

constexpr double two_pi = 2.0 * std::numbers::pi;

// Settings that a previous test may have changed.
void plain_physics()
{
    sd::visc1 = 0.1;
    sd::visc2 = 0.5;
    sd::resistivemhd = false;
    sd::include_neutrals = false;
    sd::partially_ionized = false;
    sd::eta0 = 0.0;
    sd::eta_background = 0.0;
    sd::j_max = 1.0e10;
    sd::dt_multiplier = 0.8;
    sd::ion_mass = 2.0;
    sd::ionise_pot = 0.0;
    sd::total_visc_heating = 0.0;
    sd::total_ohmic_heating = 0.0;
    sd::peak_substeps = 0;
    sd::time = 0.0;
}

// A state of the given layout: z from z[0] to z[1] (by default below 0, so
// nothing relaxes), rho = e = 1, at rest, field `b` everywhere, gravity `g`.
void uniform_state(const std::array<int, 3>& procs, const std::array<double, 3>& b, double g,
                   std::array<int, 6> faces = {1, 1, 1, 1, 1, 1}, std::array<double, 2> z = {-2, -1},
                   std::array<int, 3> cells = {16, 16, 16})
{
    StateOptions o;
    o.procs = procs;
    o.cells = cells;
    o.domain = {0, 1, 0, 1, z[0], z[1]};
    o.faces = faces;
    quor3d_test::make_state(o);
    plain_physics();
    sd::grav.fill(g);
    sd::rho.fill(1.0);
    sd::energy.fill(1.0);
    for (auto* v : {&sd::vx, &sd::vy, &sd::vz, &sd::vx1, &sd::vy1, &sd::vz1}) v->fill(0.0);
    sd::bx.fill(b[0]);
    sd::by.fill(b[1]);
    sd::bz.fill(b[2]);
}

// Every element of `a` over the block lower..upper (per axis, offsets from
// 0 and from n) meets `check`.
template <typename Check>
void each(const Array3& a, int lower, int upper_offset, Check check)
{
    for (int k = lower; k <= sd::nz + upper_offset; ++k)
        for (int j = lower; j <= sd::ny + upper_offset; ++j)
            for (int i = lower; i <= sd::nx + upper_offset; ++i) check(a(i, j, k), i, j, k);
}

// Every element of `a`, ghost layers included, takes f(i, j, k).
template <typename F>
void set_all(Array3& a, F f)
{
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) a(i, j, k) = f(i, j, k);
}

double global_sum(double local)
{
    double g = 0.0;
    MPI_Allreduce(&local, &g, 1, MPI_DOUBLE, MPI_SUM, sd::comm);
    return g;
}

TEST(LagrangianStep, UniformStateAtRestStaysExactlyAtRest)
{
    for (const auto& layout : process_layouts())
        for (const std::array<double, 3> b : {std::array<double, 3>{0, 0, 0}, {0.3, -0.2, 0.5}}) {
            SCOPED_TRACE(describe(layout) + (b[0] != 0 ? ", uniform field" : ", no field"));
            uniform_state(layout.procs, b, 0.0);
            sd::dt = 0.01;
            const double dt = sd::dt;
            movestep::lagrangian_step();
            EXPECT_EQ(sd::time, dt);
            EXPECT_EQ(sd::dt, dt);
            for (auto* v : {&sd::vx, &sd::vy, &sd::vz, &sd::vx1, &sd::vy1, &sd::vz1})
                each(*v, 0, 0, [&](double x, int i, int j, int k) { ASSERT_EQ(x, 0.0) << v->name() << i << j << k; });
            each(sd::rho, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, 1.0); });
            each(sd::energy, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, 1.0); });
            each(sd::p_visc, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, 0.0); });
            each(sd::bx, -1, 2, [&](double x, int, int, int) { ASSERT_EQ(x, b[0]); });
            each(sd::bz, -1, 2, [&](double x, int, int, int) { ASSERT_EQ(x, b[2]); });
            EXPECT_EQ(sd::total_visc_heating, 0.0);
        }
}

TEST(LagrangianStep, GravityAloneChangesOnlyTheVerticalVelocity)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0, 0, 0}, 1.0);
        sd::dt = 0.01;
        movestep::lagrangian_step();
        each(sd::vz, 0, 0, [](double x, int, int, int) { ASSERT_EQ(x, -0.01); });
        each(sd::vz1, 0, 0, [](double x, int, int, int) { ASSERT_EQ(x, -0.005); });
        for (auto* v : {&sd::vx, &sd::vy, &sd::vx1, &sd::vy1})
            each(*v, 0, 0, [](double x, int, int, int) { ASSERT_EQ(x, 0.0); });
        each(sd::rho, 1, 0, [](double x, int, int, int) { ASSERT_EQ(x, 1.0); });
        each(sd::energy, 1, 0, [](double x, int, int, int) { ASSERT_EQ(x, 1.0); });
    }
}

// Uniform pressure over a density that varies along every axis: gravity
// gives every node the same acceleration, whatever its density.
TEST(LagrangianStep, GravityAcceleratesLightAndDenseGasAlike)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0, 0, 0}, 2.0);
        set_all(sd::rho, [](int i, int j, int k) {
            return 1.0 + 0.6 * std::sin(two_pi * sd::xc(i)) * std::cos(two_pi * sd::yc(j)) * std::cos(two_pi * sd::zc(k));
        });
        set_all(sd::energy, [](int i, int j, int k) { return 1.0 / ((sd::gamma - 1.0) * sd::rho(i, j, k)); });
        sd::dt = 0.01;
        movestep::lagrangian_step();
        // Only round-off of the uniform pressure pushes sideways.
        each(sd::vz, 0, 0, [](double x, int, int, int) { ASSERT_NEAR(x, -0.02, 1e-14); });
        each(sd::vz1, 0, 0, [](double x, int, int, int) { ASSERT_NEAR(x, -0.01, 1e-14); });
        for (auto* v : {&sd::vx, &sd::vy, &sd::vx1, &sd::vy1})
            each(*v, 0, 0, [](double x, int, int, int) { ASSERT_NEAR(x, 0.0, 1e-14); });
    }
}

// Compressing and expanding flow with a pressure gradient: the viscosity
// acts in both, its pressure only where the cell shrinks.
TEST(LagrangianStep, ShockViscosityPressureOnlyInCompressingCells)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0.1, 0.0, 0.2}, 0.0);
        set_all(sd::energy, [](int i, int j, int) {
            return 1.0 + 0.3 * std::cos(two_pi * sd::xc(i)) * std::cos(two_pi * sd::yc(j));
        });
        set_all(sd::vx, [](int i, int j, int) {
            return -0.4 * std::sin(two_pi * sd::xb(i)) * std::cos(two_pi * sd::yb(j));
        });
        set_all(sd::vy, [](int, int j, int) { return 0.2 * std::sin(two_pi * sd::yb(j)); });
        set_all(sd::vz, [](int, int, int k) { return 0.1 * std::sin(two_pi * sd::zb(k)); });
        sd::p_visc.fill(7.0);
        sd::dt = 0.01;
        sd::dt2 = 0.005;
        auto& w = movestep::work();
        // The pass leaves the half step in the cells next to the faces and
        // in the first ghost layer, the full step in the others.
        movestep::half_and_inner_full_step();

        int compressing = 0;
        each(sd::p_visc, 0, 1, [&](double pv, int i, int j, int k) {
            const bool shrinks = sd::cv1(i, j, k) < sd::cv(i, j, k);
            compressing += shrinks && pv > 0.0;
            if (!shrinks) ASSERT_EQ(pv, 0.0) << i << " " << j << " " << k;
            ASSERT_GE(pv, 0.0);
        });
        EXPECT_GT(global_sum(compressing), 0);
        for (int k : {-1, sd::nz + 2})
            for (int j = -1; j <= sd::ny + 2; ++j)
                for (int i = -1; i <= sd::nx + 2; ++i) ASSERT_EQ(sd::p_visc(i, j, k), 0.0);

        // The whole step keeps it only in interior cells that shrink over
        // the full step; the stress heats expanding cells too.
        boundary::boundary_conditions();
        movestep::lagrangian_step();
        int expanding = 0;
        each(sd::p_visc, 1, 0, [&](double pv, int i, int j, int k) {
            const bool grows = sd::cv1(i, j, k) >= sd::cv(i, j, k);
            if (grows) ASSERT_EQ(pv, 0.0);
            expanding += grows && w.visc_heat(i, j, k) != 0.0;
        });
        EXPECT_GT(global_sum(expanding), 0) << "the stress acts in expanding cells too";
        EXPECT_GT(global_sum(sd::total_visc_heating), 0.0);
    }
}

// The start-up memory check counts what a step holds: the work arrays, the
// boxes of the face cells and the windows of the pass as far as the pass
// grows them, on blocks with and without cells away from their faces, and
// the resistive sub-step's arrays when resistivity is on.
TEST(LagrangianStep, MemoryCheckCountsWhatTheStepHolds)
{
    for (const std::array<int, 3> cells : {std::array<int, 3>{16, 16, 16}, {16, 4, 8}})
        for (const auto& layout : process_layouts()) {
            bool fits = true;
            for (int d = 0; d < 3; ++d) fits = fits && cells[d] >= 2 * layout.procs[d];
            if (!fits) continue;
            for (const bool resistive : {false, true}) {
                SCOPED_TRACE(describe(layout) + (resistive ? ", resistive" : ""));
                uniform_state(layout.procs, {0.1, 0.0, 0.2}, 1.0, {1, 1, 1, 1, 1, 1}, {-2, -1}, cells);
                sd::resistivemhd = resistive;
                sd::eta_background = resistive ? 0.01 : 0.0;
                movestep::eta_calc();
                timestep::set_dt();
                movestep::lagrangian_step();
                auto& w = movestep::work();
                double held = 8.0 * static_cast<double>(w.visc_heat.size());
                for (const auto& f : w.face_cells)
                    for (const auto& kept : f.kept) held += 8.0 * static_cast<double>(kept.size());
                if (resistive)
                    for (const auto& a : w.ohmic) held += 8.0 * static_cast<double>(a.size());
                for (const auto& x : w.intermediate) held += static_cast<double>(x.bytes());
                EXPECT_EQ(held, movestep::work_bytes({sd::nx, sd::ny, sd::nz}));
            }
        }
}

// Field by = a x, bz = c y: the current is (c, 0, a) everywhere.
TEST(EtaCalc, KnownCurrentAndSwitchOnAtJmax)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0, 0, 0}, 0.0);
        const double a = 0.75, c = -0.5;
        set_all(sd::by, [&](int i, int, int) { return a * sd::xc(i); });
        set_all(sd::bz, [&](int, int j, int) { return c * sd::yc(j); });
        sd::resistivemhd = true;
        sd::eta0 = 2.0;
        sd::eta_background = 0.25;
        sd::j_max = 0.0;
        movestep::eta_calc();
        const double expected = std::sqrt(a * a + c * c);
        each(sd::curlb, -1, 1, [&](double x, int, int, int) { ASSERT_NEAR(x, expected, 1e-12); });
        each(sd::eta, -1, 1, [&](double x, int, int, int) { ASSERT_EQ(x, 2.0 * sd::min_grid_spacing); });

        // j_max exactly equal to a node's current switches that node on.
        sd::j_max = sd::curlb(1, 1, 1);
        movestep::eta_calc();
        each(sd::eta, -1, 1, [&](double x, int i, int j, int k) {
            const bool on = sd::curlb(i, j, k) >= sd::j_max;
            ASSERT_EQ(x, on ? 2.0 * sd::min_grid_spacing : 0.25);
        });
        EXPECT_EQ(sd::eta(1, 1, 1), 2.0 * sd::min_grid_spacing);

        sd::resistivemhd = false;
        movestep::eta_calc();
        each(sd::eta, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, 0.0); });
        each(sd::curlb, -1, 1, [&](double x, int, int, int) { ASSERT_NEAR(x, expected, 1e-12); });
        for (int k = -1; k <= sd::nz + 2; ++k)
            for (int j = -1; j <= sd::ny + 2; ++j) ASSERT_EQ(sd::curlb(sd::nx + 2, j, k), 0.0);
    }
}

// The pass rule with a stand-in for the limits that set_dt would compute.
TEST(ResistiveSubcycle, PassesFollowTheChangingTarget)
{
    struct Case {
        const char* name;
        double dt, dtr;            // on entry
        double next_dt, next_dtr;  // what every refresh leaves
        std::vector<double> steps;
        double final_dt;
    };
    const std::vector<Case> cases{
        {"dtr above dt", 0.5, 1.0, 0.5, 1.0, {0.5}, 0.5},
        {"dtr equal to dt", 0.4, 0.4, 0.4, 0.4, {0.4}, 0.4},
        {"three passes, the last cut", 0.7, 0.3, 0.65, 0.3, {0.3, 0.3, 0.65 - (0.3 + 0.3)}, 0.65},
        {"target falls to 0.5", 0.7, 0.3, 0.5, 0.3, {0.3, 0.5 - 0.3}, 0.5},
        {"target below the time covered", 1.0, 0.6, 0.5, 0.6, {0.6, 0.0}, 0.5},
        {"no resistive limit", 0.2, HUGE_VAL, 0.2, HUGE_VAL, {0.2}, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd::dt = c.dt;
        sd::dtr = c.dtr;
        sd::peak_substeps = 0;
        std::vector<double> steps;
        const int passes = movestep::resistive_subcycle([&] { steps.push_back(sd::dt); },
                                                        [&] {
                                                            sd::dt = c.next_dt;
                                                            sd::dtr = c.next_dtr;
                                                        });
        EXPECT_EQ(passes, static_cast<int>(c.steps.size()));
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(sd::dt, c.final_dt);
        EXPECT_EQ(sd::peak_substeps, passes);
    }
    sd::peak_substeps = 9;
    sd::dt = 0.5;
    sd::dtr = 1.0;
    movestep::resistive_subcycle([] {}, [] {});
    EXPECT_EQ(sd::peak_substeps, 9) << "a larger count of an earlier step stays";
}

// Without field, gravity and relaxation, in a periodic box on a uniform
// grid: the work of the pressure and viscous forces on the nodes is what the
// cells lose in internal energy, so the step keeps the total energy to
// round-off (the half-step velocities make the kinetic-energy change exact).
TEST(LagrangianStep, KineticPlusInternalEnergyIsConserved)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0, 0, 0}, 0.0);
        set_all(sd::rho, [](int i, int, int k) {
            return 1.0 + 0.3 * std::sin(two_pi * sd::xc(i)) * std::cos(two_pi * sd::zc(k));
        });
        set_all(sd::energy, [](int, int j, int k) { return 1.0 + 0.2 * std::cos(two_pi * (sd::yc(j) + sd::zc(k))); });
        set_all(sd::vx, [](int i, int j, int) {
            return 0.3 * std::sin(two_pi * sd::xb(i)) * std::cos(two_pi * sd::yb(j));
        });
        set_all(sd::vy, [](int, int, int k) { return -0.2 * std::cos(two_pi * sd::zb(k)); });
        set_all(sd::vz, [](int i, int, int k) { return 0.25 * std::sin(two_pi * (sd::xb(i) + sd::zb(k))); });
        const Array3 rho0 = sd::rho.copy(), e0 = sd::energy.copy(), vx0 = sd::vx.copy(), vy0 = sd::vy.copy(), vz0 = sd::vz.copy();
        sd::dt = 2.0e-3;
        movestep::lagrangian_step();

        // A node on a block face belongs half to each block.
        const auto weight = [](int i, int n) { return i == 0 || i == n ? 0.5 : 1.0; };
        double kinetic = 0.0, internal = 0.0, scale = 0.0;
        each(sd::vx, 0, 0, [&](double, int i, int j, int k) {
            double mass = 0.0;
            for (int c = 0; c < 8; ++c) {
                const int a = i + (c & 1), b = j + ((c >> 1) & 1), d = k + (c >> 2);
                mass += rho0(a, b, d) * sd::cv(a, b, d) / 8.0;
            }
            const double w = mass * weight(i, sd::nx) * weight(j, sd::ny) * weight(k, sd::nz) / 2.0;
            double change = 0.0;
            for (auto [now, before] : {std::pair{&sd::vx, &vx0}, {&sd::vy, &vy0}, {&sd::vz, &vz0}})
                change += ((*now)(i, j, k) - (*before)(i, j, k)) * ((*now)(i, j, k) + (*before)(i, j, k));
            kinetic += w * change;
        });
        each(sd::energy, 1, 0, [&](double e, int i, int j, int k) {
            internal += rho0(i, j, k) * sd::cv(i, j, k) * (e - e0(i, j, k));
            scale += rho0(i, j, k) * sd::cv(i, j, k) * e0(i, j, k);
        });
        kinetic = global_sum(kinetic);
        internal = global_sum(internal);
        scale = global_sum(scale);
        ASSERT_GT(std::abs(kinetic), 1e-6 * scale) << "the flow should exchange energy";
        EXPECT_NEAR(kinetic + internal, 0.0, 1e-13 * scale);
    }
}

// z = 0 on a cell face: the two centres next to it are equally near, and
// the lower one is the first relaxed level, on every process alike (a block
// wholly above relaxes all its layers, one wholly below none).
TEST(LagrangianStep, RelaxationFromTheLevelNearestZeroUpward)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0, 0, 0}, 0.0, {1, 1, 1, 1, 1, 1}, {-8.0, 8.0});
        for (int k = -1; k <= sd::nz + 2; ++k) sd::t_ref(k) = 0.5 + 0.01 * k;
        sd::dt = 0.05;
        const double dt = sd::dt, gm1 = sd::gamma - 1.0;
        movestep::lagrangian_step();
        each(sd::energy, 1, 0, [&](double e, int, int, int k) {
            const double relaxed = (1.0 + 2.0 * dt * sd::t_ref(k) / gm1) / (1.0 + 2.0 * dt);
            ASSERT_EQ(e, sd::zc(k) >= -0.5 ? relaxed : 1.0) << "zc " << sd::zc(k);
        });
    }
}

TEST(LagrangianStep, WithoutResistivityTheFaceFieldAndResistivityStay)
{
    uniform_state(process_layouts().front().procs, {0.3, -0.2, 0.5}, 1.0);
    sd::eta.fill(0.5);
    sd::curlb.fill(0.25);
    sd::peak_substeps = 4;
    sd::dt = 0.02;
    sd::dtr = 1.0e-6;
    movestep::lagrangian_step();
    EXPECT_EQ(sd::time, 0.02);
    EXPECT_EQ(sd::peak_substeps, 4);
    each(sd::eta, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, 0.5); });
    each(sd::curlb, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, 0.25); });
    each(sd::by, -1, 2, [](double x, int, int, int) { ASSERT_EQ(x, -0.2); });
}

// One resistive sub-step of a current sheet on a uniform grid: the field
// loses, to round-off, the Ohmic heat minus the energy of the field change
// itself (explicit Euler), and the cells gain exactly the Ohmic heat.
TEST(ResistiveEffects, OhmicHeatingBalancesTheMagneticEnergyLost)
{
    for (const auto& layout : process_layouts())
        for (const bool pi : {false, true}) {
            SCOPED_TRACE(describe(layout) + (pi ? ", partially ionised" : ""));
            uniform_state(layout.procs, {0, 0, 0.4}, 0.0);
            set_all(sd::by, [](int i, int, int k) {
                return std::tanh(8.0 * std::sin(two_pi * sd::xc(i))) + 0.1 * std::cos(two_pi * sd::zc(k));
            });
            boundary::bfield_bcs();
            sd::partially_ionized = pi;
            sd::eta.fill(0.02);
            sd::eta_perp.fill(pi ? 0.05 : 0.0);
            sd::dt = 1.0e-3;
            movestep::work();

            double w0 = 0, w1 = 0, dw = 0, ke = 0, int0 = 0, int1 = 0, unused = 0;
            diagnostics::energy_account(w0, ke, int0);
            const Array3 bx0 = sd::bx.copy(), by0 = sd::by.copy(), bz0 = sd::bz.copy();
            movestep::resistive_effects();
            diagnostics::energy_account(w1, ke, int1);
            const double heat = global_sum(sd::total_ohmic_heating);
            // Faraday's law in flux form keeps every cell's net flux.
            double divergence = 0.0;
            each(sd::rho, 1, 0, [&](double, int i, int j, int k) {
                const double d = ((sd::bx(i, j, k) - bx0(i, j, k)) - (sd::bx(i - 1, j, k) - bx0(i - 1, j, k))) *
                                     sd::dyb(j) * sd::dzb(k) +
                                 ((sd::by(i, j, k) - by0(i, j, k)) - (sd::by(i, j - 1, k) - by0(i, j - 1, k))) *
                                     sd::dxb(i) * sd::dzb(k) +
                                 ((sd::bz(i, j, k) - bz0(i, j, k)) - (sd::bz(i, j, k - 1) - bz0(i, j, k - 1))) *
                                     sd::dxb(i) * sd::dyb(j);
                divergence = std::max(divergence, std::abs(d));
            });
            EXPECT_LT(divergence, 1e-17) << "net flux change of a cell";
            for (auto [now, before] : {std::pair{&sd::bx, &bx0}, {&sd::by, &by0}, {&sd::bz, &bz0}})
                for (std::size_t n = 0; n < now->size(); ++n) now->data()[n] -= before->data()[n];
            diagnostics::energy_account(dw, ke, unused);

            ASSERT_GT(heat, 0.0);
            // Round-off of the totals whose difference is taken.
            EXPECT_NEAR(w0 - w1, heat - dw, 1e-12 * w0);
            EXPECT_NEAR(int1 - int0, heat, 1e-12 * int0);
            EXPECT_GT(dw, 1e-3 * heat) << "the field change is not negligible";
            sd::total_ohmic_heating = 0.0;
        }
}

// The planes of the open faces without a neighbour take the node's velocity
// change; every other plane keeps what it held.
TEST(StoreBoundaryDv, OnlyOpenFacesWithoutNeighbour)
{
    using constants::bc_open;
    using constants::bc_other;
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        uniform_state(layout.procs, {0, 0, 0}, 0.0, {1, 1, bc_other, bc_open, bc_open, bc_open});
        set_all(sd::vx, [](int i, int j, int) { return 0.1 * i + 0.01 * j; });
        set_all(sd::vy, [](int, int, int k) { return 0.2 * k; });
        set_all(sd::vz, [](int, int j, int) { return -0.3 * j; });
        set_all(sd::vx1, [](int i, int j, int k) { return 0.5 * sd::vx(i, j, k); });
        sd::vy1.fill(0.0);
        set_all(sd::vz1, [](int i, int j, int k) { return sd::vz(i, j, k) + 1.0; });
        for (auto* p : {&sd::dv_left, &sd::dv_right, &sd::dv_down, &sd::dv_up, &sd::dv_front, &sd::dv_back})
            p->fill(-1.0);
        movestep::store_boundary_dv();

        const auto dv_at = [](int i, int j, int k) {
            const double a = 2.0 * (sd::vx(i, j, k) - sd::vx1(i, j, k)), b = 2.0 * (sd::vy(i, j, k) - sd::vy1(i, j, k)),
                         c = 2.0 * (sd::vz(i, j, k) - sd::vz1(i, j, k));
            return std::sqrt(a * a + b * b + c * c);
        };
        for (int j = -2; j <= sd::ny + 2; ++j)
            for (int k = -2; k <= sd::nz + 2; ++k) {
                ASSERT_EQ(sd::dv_left(j, k), -1.0);
                ASSERT_EQ(sd::dv_right(j, k), -1.0);
            }
        for (int i = -2; i <= sd::nx + 2; ++i) {
            for (int k = -2; k <= sd::nz + 2; ++k) {
                ASSERT_EQ(sd::dv_down(i, k), -1.0) << "a wall is not open";
                ASSERT_EQ(sd::dv_up(i, k), sd::up == MPI_PROC_NULL ? dv_at(i, sd::ny, k) : -1.0);
            }
            for (int j = -2; j <= sd::ny + 2; ++j) {
                ASSERT_EQ(sd::dv_front(i, j), sd::front == MPI_PROC_NULL ? dv_at(i, j, 0) : -1.0);
                ASSERT_EQ(sd::dv_back(i, j), sd::back == MPI_PROC_NULL ? dv_at(i, j, sd::nz) : -1.0);
            }
        }
    }
}

// A flow converging on both x faces, which are open: the shock-viscosity
// pressure of the ghost cells beyond them enters the next step length. The
// half-step velocities at the ghost nodes beyond an open face are not part
// of the step (nothing writes them), so whatever they hold the step length
// is the same, and it is the same on every process layout.
TEST(LagrangianStep, StepLengthIgnoresStaleGhostNodesBeyondOpenFaces)
{
    using constants::bc_open;
    double first = 0.0;
    bool have_first = false;
    for (const auto& layout : process_layouts())
        for (const double stale : {0.0, 1.0, -1.0}) {
            SCOPED_TRACE(describe(layout) + ", ghost nodes " + std::to_string(stale));
            uniform_state(layout.procs, {0.1, 0.0, 0.2}, 0.0, {bc_open, bc_open, 1, 1, 1, 1});
            set_all(sd::energy, [](int i, int, int) { return 1.0 + 0.3 * sd::xc(i); });
            set_all(sd::vx, [](int i, int j, int) {
                return -0.4 * std::sin(two_pi * sd::xb(i)) * (1.0 + 0.2 * std::cos(two_pi * sd::yb(j)));
            });
            set_all(sd::vy, [](int, int j, int) { return 0.05 * std::sin(two_pi * sd::yb(j)); });
            // What the last remap or the start-up left at the ghost nodes.
            for (auto* v : {&sd::vx1, &sd::vy1, &sd::vz1})
                set_all(*v, [&](int i, int j, int k) {
                    const bool beyond = (i < 0 && sd::left == MPI_PROC_NULL) || (i > sd::nx && sd::right == MPI_PROC_NULL);
                    return beyond ? stale * (1.0 + 0.1 * ((i + 3 * j + 7 * k) % 5)) : 0.0;
                });
            sd::dt = 0.01;
            movestep::lagrangian_step();
            timestep::set_dt();
            if (!have_first) {
                first = sd::dt;
                have_first = true;
            }
            EXPECT_EQ(sd::dt, first);
        }
}

}  // namespace
