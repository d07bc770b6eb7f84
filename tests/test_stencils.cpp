// The difference stencils of the Lagrangian step on a grid stretched along
// every axis, each axis its own way, with fields that vary along every
// axis: the node currents of a linear field are its curl and the cell
// gradients of a linear flow are its gradient, to round-off, wherever the
// step reads them (first ghost layers included).
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "layouts.hpp"
#include "movestep.hpp"
#include "node_stencils.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"

namespace {

using quor3d::Array1;
using quor3d::Array3;
using quor3d_test::describe;
using quor3d_test::process_layouts;
using Matrix = std::array<std::array<double, 3>, 3>;

// Every element of `a`, ghost layers included, takes f(x, y, z) at the
// element's position: `pos` holds the coordinate array of each axis.
template <typename F>
void set_at(Array3& a, const std::array<const Array1*, 3>& pos, F f)
{
    for (int k = a.lower(2); k <= a.upper(2); ++k)
        for (int j = a.lower(1); j <= a.upper(1); ++j)
            for (int i = a.lower(0); i <= a.upper(0); ++i) a(i, j, k) = f((*pos[0])(i), (*pos[1])(j), (*pos[2])(k));
}

// Stretched along x, y and z with the set-up's three stretchings, over
// boxes placed so that each axis takes its own share of fine and coarse
// cells.
void stretched_state(const std::array<int, 3>& procs)
{
    quor3d_test::StateOptions o;
    o.procs = procs;
    o.cells = {16, 16, 16};
    o.domain = {0.0, 1.0, -0.6, 0.7, -1.0, -0.3};
    o.stretch = {true, true, true};
    quor3d_test::make_state(o);
    sd::rho.fill(1.0);
    sd::energy.fill(1.0);
}

// The field b0 + m r, divergence-free (m has no trace), at the face centres.
void linear_field(const Matrix& m, const std::array<double, 3>& b0)
{
    Array3* b[3] = {&sd::bx, &sd::by, &sd::bz};
    for (int a = 0; a < 3; ++a) {
        std::array<const Array1*, 3> pos{&sd::xc, &sd::yc, &sd::zc};
        pos[a] = a == 0 ? &sd::xb : a == 1 ? &sd::yb : &sd::zb;
        set_at(*b[a], pos, [&](double x, double y, double z) { return b0[a] + m[a][0] * x + m[a][1] * y + m[a][2] * z; });
    }
}

template <typename Check>
void each_node(int lower, int upper_offset, Check check)
{
    for (int k = lower; k <= sd::nz + upper_offset; ++k)
        for (int j = lower; j <= sd::ny + upper_offset; ++j)
            for (int i = lower; i <= sd::nx + upper_offset; ++i) check(i, j, k);
}

// Every entry nonzero, so that each field component varies along every axis.
constexpr Matrix m{{{0.3, -0.7, 0.4}, {0.9, 0.2, -0.6}, {-0.5, 0.8, -0.5}}};
constexpr std::array<double, 3> curl{m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1]};
const double curl_size = std::sqrt(curl[0] * curl[0] + curl[1] * curl[1] + curl[2] * curl[2]);
// Round-off of field values up to a few hundred over widths of about 0.05.
constexpr double tolerance = 1e-10;

TEST(NodeCurrent, ResistivityModelSeesTheCurlOfALinearField)
{
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        stretched_state(layout.procs);
        linear_field(m, {0.2, -0.1, 0.3});
        sd::resistivemhd = true;
        sd::eta0 = 1.0;
        sd::j_max = 0.0;
        movestep::eta_calc();
        each_node(-1, 1, [](int i, int j, int k) {
            ASSERT_NEAR(sd::curlb(i, j, k), curl_size, tolerance) << "node " << i << " " << j << " " << k;
        });
    }
}

// With equal resistivities along and across the field, the resistive
// electric field is the current itself, in both forms of the sub-step.
TEST(NodeCurrent, ResistiveSubstepSeesTheCurlOfALinearField)
{
    for (const auto& layout : process_layouts())
        for (const bool partially_ionised : {false, true}) {
            SCOPED_TRACE(describe(layout) + (partially_ionised ? ", partially ionised" : ""));
            stretched_state(layout.procs);
            linear_field(m, {0.2, -0.1, 0.3});
            sd::partially_ionized = partially_ionised;
            sd::eta.fill(1.0);
            sd::eta_perp.fill(1.0);
            sd::dt = 0.0;
            movestep::resistive_effects();
            auto& w = movestep::work();
            each_node(0, 0, [&](int i, int j, int k) {
                ASSERT_NEAR(w.ex()(i, j, k), curl[0], tolerance) << "node " << i << " " << j << " " << k;
                ASSERT_NEAR(w.ey()(i, j, k), curl[1], tolerance) << "node " << i << " " << j << " " << k;
                ASSERT_NEAR(w.ez()(i, j, k), curl[2], tolerance) << "node " << i << " " << j << " " << k;
                ASSERT_NEAR(sd::curlb(i, j, k), curl_size, tolerance) << "node " << i << " " << j << " " << k;
                const double par = sd::parallel_current(i, j, k), perp = sd::perp_current(i, j, k);
                ASSERT_NEAR(par * par + perp * perp, curl_size * curl_size, tolerance);
            });
        }
}

TEST(CellGradient, LinearFlowHasItsGradientInEveryCell)
{
    constexpr Matrix g{{{0.4, -1.1, 0.7}, {0.6, -0.3, 1.2}, {-0.8, 0.5, 0.9}}};
    for (const auto& layout : process_layouts()) {
        SCOPED_TRACE(describe(layout));
        stretched_state(layout.procs);
        Array3* v[3] = {&sd::vx, &sd::vy, &sd::vz};
        for (int a = 0; a < 3; ++a)
            set_at(*v[a], {&sd::xb, &sd::yb, &sd::zb},
                   [&](double x, double y, double z) { return 0.1 * a + g[a][0] * x + g[a][1] * y + g[a][2] * z; });
        const stencil::C1 db[3] = {quor3d::cview(sd::dxb), quor3d::cview(sd::dyb), quor3d::cview(sd::dzb)};
        each_node(0, 1, [&](int i, int j, int k) {
            const stencil::N c{i, j, k};
            for (int a = 0; a < 3; ++a) {
                const stencil::CV u = quor3d::cview(*v[a]);
                const double d[3] = {stencil::cell_gradient<0>(u, db[0], c), stencil::cell_gradient<1>(u, db[1], c),
                                     stencil::cell_gradient<2>(u, db[2], c)};
                for (int x = 0; x < 3; ++x)
                    ASSERT_NEAR(d[x], g[a][x], tolerance)
                        << "d v" << a << " / d x" << x << " in cell " << i << " " << j << " " << k;
            }
        });
    }
}

}  // namespace
