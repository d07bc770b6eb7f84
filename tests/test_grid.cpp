// The grid on every process layout: global node coordinates computed here
// independently (uniform and tanh-stretched), their local copies, centres,
// widths, centre distances, cell volumes and the smallest width over all
// processes.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "layouts.hpp"
#include "shared_data.hpp"
#include "state_support.hpp"
#include "wave_support.hpp"

namespace {

using quor3d::Array1;
using quor3d_test::describe;
using quor3d_test::process_layouts;

using quor3d_test::world_size;

// One axis as expected_nodes needs it. The last three members matter only with stretch set: a
// uniform axis gets the same ghost widths by either ghost rule.
struct AxisSetup {
    int n;
    double start, end;
    bool stretch;
    double centre, target;  // of the stretching, for the length scale 1
    bool periodic = false;
};

// The three axes' stretch parameters: x, y, z.
constexpr double centres[3] = {0.5, 0.5, 2.0 / 3.0};
// With these values the factor amp below is 199 for x, 149 for y and 48 for z.
constexpr double targets[3] = {200.0, 150.0, 33.0};

// Global node coordinates -2..n+2, element i at index i + 2.
std::vector<double> expected_nodes(const AxisSetup& a)
{
    std::vector<double> x(a.n + 5);
    auto at = [&](int i) -> double& { return x[i + 2]; };
    // At i = 0 the offset is exactly zero, so node 0 is start without rounding; check_axis relies
    // on this when it compares that node with EXPECT_EQ.
    for (int i = -2; i <= a.n + 2; ++i) at(i) = a.start + (a.end - a.start) * i / a.n;
    if (a.stretch) {
        // Stretched widths scale with 1/n and not with the domain length, so a stretched axis
        // keeps its start but does not finish at end.
        const double d = 1.0 / a.n;
        // The tanh term runs from 0 well inside the centre to 2 well outside, so widths go from d
        // to d * (1 + 2 * amp). For x, 0.5 * 199 / 0.5 = 199 makes the widest cells 399 times d.
        const double amp = 0.5 * (a.target - 1.0) / (1.0 - a.centre);
        std::vector<double> width(a.n + 1);
        // The width depends on the distance of the cell's upper uniform node from 0, not from the
        // start of the axis. An axis from -1 to 3 with centre 0.5 is therefore wide at both ends
        // and narrow around 0.
        for (int i = 1; i <= a.n; ++i) width[i] = d + amp * d * (1.0 + std::tanh((std::abs(at(i)) - a.centre) / 0.1));
        for (int i = 1; i <= a.n; ++i) at(i) = at(i - 1) + width[i];
    }
    if (a.stretch && a.periodic) {
        // Ghost cells as wide as their periodic images.
        auto width = [&](int i) { return at(i) - at(i - 1); };
        // Each outer ghost node builds on the inner one, so the order within each pair matters.
        // Cell n + 1 is the image of cell 1, and cell 0 the image of cell n.
        at(a.n + 1) = at(a.n) + width(1);
        at(a.n + 2) = at(a.n + 1) + width(2);
        at(-1) = at(0) - width(a.n);
        at(-2) = at(-1) - width(a.n - 1);
        return x;
    }
    // Otherwise the ghost nodes are extrapolated linearly, which repeats the width of the
    // outermost interior cell: nodes 0.75 and 1 give 1.25 and then 1.5.
    at(a.n + 1) = 2 * at(a.n) - at(a.n - 1);
    at(a.n + 2) = 2 * at(a.n + 1) - at(a.n);
    at(-1) = 2 * at(0) - at(1);
    at(-2) = 2 * at(-1) - at(0);
    return x;
}

// Relative for values above 1 and absolute below, so a node at or near 0 does not demand a
// vanishing error.
double tolerance(double value) { return 1e-12 * std::max(1.0, std::abs(value)); }

struct LocalAxis {
    const Array1 &b_global, &b, &c, &db, &dc;
    int n, coordinate, processes;
};

// The process coordinates are stored with z first, so x reads coordinates[2] and z reads
// coordinates[0]. The arrays are bound by reference, not copied.
LocalAxis local_axis(int d)
{
    if (d == 0) return {sd::xb_global, sd::xb, sd::xc, sd::dxb, sd::dxc, sd::nx, sd::coordinates[2], sd::nprocx};
    if (d == 1) return {sd::yb_global, sd::yb, sd::yc, sd::dyb, sd::dyc, sd::ny, sd::coordinates[1], sd::nprocy};
    return {sd::zb_global, sd::zb, sd::zc, sd::dzb, sd::dzc, sd::nz, sd::coordinates[0], sd::nprocz};
}

// Checks one axis of the local grid against the expected global nodes.
void check_axis(int d, const AxisSetup& setup, const std::string& where)
{
    const auto nodes = expected_nodes(setup);
    auto node = [&](int g) { return nodes[g + 2]; };
    auto centre = [&](int g) { return 0.5 * (node(g) + node(g - 1)); };
    const LocalAxis a = local_axis(d);
    const std::string at = where + " axis " + std::to_string(d);

    // These two are fatal because the loops below index the array over exactly this range. A
    // failure leaves only check_axis; the calling test carries on.
    ASSERT_EQ(a.b_global.lower(0), -2) << at;
    ASSERT_EQ(a.b_global.upper(0), setup.n + 2) << at;
    EXPECT_EQ(a.b_global(0), setup.start) << at;
    for (int g = -2; g <= setup.n + 2; ++g) EXPECT_NEAR(a.b_global(g), node(g), tolerance(node(g))) << at << " node " << g;

    // Global index of this block's node 0. With 4 cells per process, the process at coordinate 1
    // has s = 4, and its node 0 is the lower neighbour's node 4.
    const int s = a.n * a.coordinate;
    // Exact equality: local nodes must be the global values bit for bit, so that neighbouring
    // blocks agree on the nodes they share.
    for (int i = -2; i <= a.n + 2; ++i) EXPECT_EQ(a.b(i), a.b_global(s + i)) << at << " local node " << i;
    // Cell i lies between nodes i - 1 and i, so the first cell with both nodes is -1.
    for (int i = -1; i <= a.n + 2; ++i) {
        const int g = s + i;
        EXPECT_NEAR(a.c(i), centre(g), tolerance(centre(g))) << at << " centre " << i;
        // A width is a difference of two positions, so its rounding error follows the size of the
        // node and not that of the width.
        EXPECT_NEAR(a.db(i), node(g) - node(g - 1), tolerance(node(g))) << at << " width " << i;
    }
    for (int i = -1; i <= a.n + 1; ++i) {
        const int g = s + i;
        EXPECT_NEAR(a.dc(i), centre(g + 1) - centre(g), tolerance(node(g + 1))) << at << " centre distance " << i;
    }
    // Beyond the local range: the next cell's centre, except at the upper
    // edge of the axis, where the global nodes end.
    const int g = s + a.n + 2;
    // With two processes of 4 cells, the lower one has g = 6 and takes centre(7) - centre(6). The
    // upper one has g = 10, where centre(11) would need a node past the last, 10, so the preceding
    // distance is repeated.
    const double beyond = a.coordinate == a.processes - 1 ? centre(g) - centre(g - 1) : centre(g + 1) - centre(g);
    EXPECT_NEAR(a.dc(a.n + 2), beyond, tolerance(node(g))) << at << " last centre distance";
}

TEST(Grid, CoordinatesWidthsVolumesAndSmallestWidthOnEveryLayout)
{
    using constants::bc_open;
    using constants::bc_other;
    using constants::bc_periodic;
    struct Case {
        bool stretch;
        std::array<int, 6> faces;
    };
    // Periodic faces, walls and open faces; on the walled grid the axes
    // have each a different kind.
    const std::array<int, 6> periodic{bc_periodic, bc_periodic, bc_periodic, bc_periodic, bc_periodic, bc_periodic};
    // The z faces stay periodic here, so the stretched walled case uses both ghost rules of
    // expected_nodes.
    const std::array<int, 6> walled{bc_other, bc_other, bc_open, bc_open, bc_periodic, bc_periodic};
    const Case cases[] = {{false, periodic}, {true, periodic}, {false, walled}, {true, walled}};
    for (const auto& layout : process_layouts()) {
        for (const Case& c : cases) {
            const bool stretch = c.stretch;
            quor3d_test::StateOptions o;
            // Cells per process, different along each axis so that mixed-up axes show. The global
            // count grows with the layout: two processes along x make 8 cells.
            const std::array<int, 3> local{4, 3, 5};
            for (int d = 0; d < 3; ++d) o.cells[d] = local[d] * layout.procs[d];
            o.procs = layout.procs;
            o.domain = {-1.0, 3.0, 0.0, 1.0, -2.0, 0.5};
            o.stretch = {stretch, stretch, stretch};
            o.faces = c.faces;
            quor3d_test::make_state(o);
            const std::string where = describe(layout) + (stretch ? " stretched" : " uniform") +
                                      (c.faces == periodic ? " periodic" : " walled");

            std::array<AxisSetup, 3> setups{};
            std::array<std::vector<double>, 3> nodes;
            double smallest = 1e300;
            for (int d = 0; d < 3; ++d) {
                setups[d] = {o.cells[d], o.domain[2 * d], o.domain[2 * d + 1], stretch, centres[d], targets[d],
                             c.faces[2 * d] == bc_periodic};
                check_axis(d, setups[d], where);
                nodes[d] = expected_nodes(setups[d]);
                // Interior cells only; ghost widths do not enter the minimum. Node g sits at index
                // g + 2, so this is the width of cell g.
                for (int g = 1; g <= o.cells[d]; ++g) smallest = std::min(smallest, nodes[d][g + 2] - nodes[d][g + 1]);
            }

            // Ghost cells included, from the ghost widths.
            for (int k = -1; k <= sd::nz + 2; ++k)
                for (int j = -1; j <= sd::ny + 2; ++j)
                    for (int i = -1; i <= sd::nx + 2; ++i) {
                        double v = 1.0;
                        const int index[3] = {i, j, k};
                        for (int d = 0; d < 3; ++d) {
                            const LocalAxis a = local_axis(d);
                            const int g = a.n * a.coordinate + index[d];
                            v *= nodes[d][g + 2] - nodes[d][g + 1];
                        }
                        ASSERT_NEAR(sd::cv(i, j, k), v, 1e-11 * std::abs(v)) << where << " cv " << i << " " << j << " " << k;
                    }

            // The smallest width lies on one process only; every process
            // must hold the global value.
            EXPECT_NEAR(sd::min_grid_spacing, smallest, 1e-14 * smallest) << where;
            // The lowest and highest value over all processes are equal only if every process
            // holds the same number.
            double lo = 0.0, hi = 0.0;
            MPI_Allreduce(&sd::min_grid_spacing, &lo, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
            MPI_Allreduce(&sd::min_grid_spacing, &hi, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            EXPECT_EQ(lo, hi) << where;
        }
    }
}

TEST(Grid, FourUniformCellsOnTheUnitInterval)
{
    const int size = world_size();
    quor3d_test::StateOptions o;
    // Fills x, then y, then z: 8 processes become 2 x 2 x 2. At most two go along x, which leaves
    // each at least two of the four cells.
    const int px = std::min(size, 2), py = std::min(size / px, 2), pz = size / (px * py);
    o.procs = {px, py, pz};
    o.cells = {4, 2 * py, 2 * pz};
    quor3d_test::make_state(o);
    // All multiples of 1/4, which doubles hold exactly.
    const double nodes[] = {-0.5, -0.25, 0, 0.25, 0.5, 0.75, 1, 1.25, 1.5};
    for (int g = -2; g <= 6; ++g) EXPECT_DOUBLE_EQ(sd::xb_global(g), nodes[g + 2]) << g;
    for (int i = -1; i <= sd::nx + 2; ++i) {
        EXPECT_DOUBLE_EQ(sd::dxb(i), 0.25) << i;
        EXPECT_DOUBLE_EQ(sd::dxc(i), 0.25) << i;
        EXPECT_DOUBLE_EQ(sd::xc(i), sd::xb(i) - 0.125) << i;
    }
}

TEST(Grid, StretchedAxisEndsNearItsTargetNotAtItsDomainEnd)
{
    const int size = world_size();
    // The tanh profile integrates to about the target over the unit interval. Taking each width at
    // the cell's upper node adds about half the difference between last and first width: (3.99 -
    // 0.01) / 2 = 1.99 for x, hence 202 and not 200.
    const double reach[3] = {202.0, 151.5, 33.5};
    for (int d = 0; d < 3; ++d) {
        quor3d_test::StateOptions o;
        const int along = size % 4 == 0 ? 4 : size;  // 100 cells divide among 1, 2 or 4
        const int other = (d + 1) % 3;
        o.procs = {1, 1, 1};
        o.procs[d] = along;
        o.procs[other] = size / along;
        o.cells = {4, 4, 4};
        o.cells[d] = 100;
        o.cells[other] = 4 * o.procs[other];
        o.stretch[d] = true;
        quor3d_test::make_state(o);
        const LocalAxis a = local_axis(d);
        EXPECT_EQ(a.b_global(0), 0.0) << d;
        EXPECT_NEAR(a.b_global(100) - a.b_global(0), reach[d], 0.01 * reach[d]) << d;
        // Cells about 1/100 wide near the start, (1 + 2a)/100 wide at the end.
        EXPECT_NEAR(a.b_global(1) - a.b_global(0), 0.01, 5e-4) << d;
        // The last cell is then about 3.99 wide on x, 2.99 on y and 0.97 on z.
        const double amp = 0.5 * (targets[d] - 1.0) / (1.0 - centres[d]);
        EXPECT_NEAR(a.b_global(100) - a.b_global(99), (1.0 + 2.0 * amp) * 0.01, 0.01 * (1.0 + 2.0 * amp) * 0.01) << d;
    }
}

TEST(Grid, SmallestWidthOfAUniformGridIsTheSameOnEveryLayout)
{
    for (const auto& layout : process_layouts()) {
        quor3d_test::StateOptions o;
        o.cells = {64, 32, 16};
        o.procs = layout.procs;
        o.domain = {0.0, 2.0, 0.0, 1.0, 0.0, 1.0};
        // Skips layouts that leave fewer than two cells per process along z; eight processes there
        // still give 16 / 8 = 2.
        if (16 / layout.procs[2] < 2) continue;
        quor3d_test::make_state(o);
        // The x and y widths are both 1/32 and the z width is 1/16.
        EXPECT_DOUBLE_EQ(sd::min_grid_spacing, 1.0 / 32.0) << describe(layout);
    }
}

// A uniform field at rest on a stretched periodic axis: the remap sees
// every ghost cell as wide as its image, so nothing moves beyond rounding.
// Each axis stretched in turn, the others uniform; no gravity.
TEST(Grid, UniformFieldAtRestOnAStretchedPeriodicAxisStaysAtRest)
{
    for (const auto& layout : process_layouts()) {
        for (int d = 0; d < 3; ++d) {
            quor3d_test::StateOptions o;
            // Sixteen cells along every axis: eight processes fit along any one.
            o.cells = {16, 16, 16};
            o.procs = layout.procs;
            o.stretch[d] = true;
            o.domain[2 * d] = -0.5;
            // The first width is taken at |-0.4375| and the last at 0.5, so the end cells differ
            // and ghost cells that merely repeated their neighbour's width would not match their
            // images.
            o.domain[2 * d + 1] = 0.5;
            quor3d_test::make_state(o);
            sd::grav.fill(0.0);
            sd::visc1 = 0.1;
            sd::visc2 = 0.5;
            sd::dt_multiplier = 0.8;
            sd::rho.fill(1.0);
            sd::energy.fill(1.0);
            sd::t_ref.fill(sd::gamma - 1.0);  // the relaxation above z = 0 keeps that energy
            for (auto* v : {&sd::vx, &sd::vy, &sd::vz}) v->fill(0.0);
            for (auto* b : {&sd::bx, &sd::by, &sd::bz}) b->fill(1.0);
            boundary::boundary_conditions();
            quor3d_test::run_steps(10);

            double moved = 0.0, field = 0.0;
            for (int k = 0; k <= sd::nz; ++k)
                for (int j = 0; j <= sd::ny; ++j)
                    for (int i = 0; i <= sd::nx; ++i) {
                        for (const auto* v : {&sd::vx, &sd::vy, &sd::vz}) moved = std::max(moved, std::abs((*v)(i, j, k)));
                        for (const auto* b : {&sd::bx, &sd::by, &sd::bz})
                            field = std::max(field, std::abs((*b)(i, j, k) - 1.0));
                    }
            // Reducing both maxima makes every process judge the same two numbers, wherever the
            // largest deviation lies.
            double most[2] = {moved, field}, global[2];
            MPI_Allreduce(most, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            const std::string where = describe(layout) + " axis " + std::to_string(d);
            EXPECT_LT(global[0], 1e-12) << where << ": largest speed";
            EXPECT_LT(global[1], 1e-12) << where << ": largest change of the field";
        }
    }
}

}  // namespace
