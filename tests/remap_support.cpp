/*
 * Fills the solver's shared arrays with test states, steps them through the remap and collects the
 * result on one global grid. The state is the set of globals in sd, so only one exists at a time,
 * and make_state has to run before the setters, gather or random_sweep_state use them.
 * mixed_scenario prescribes new advection velocities before each remap and gathers at the end.
 * gather sums over MPI_COMM_WORLD, so every process has to call it.
 */
#include "remap_support.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "boundary.hpp"
#include "constants.hpp"
#include "remap.hpp"
#include "shared_data.hpp"

namespace quor3d_test {

using quor3d::Array3;

// Process coordinates are stored z first, hence 2 - d. Blocks are taken to have equal cell counts:
// with 8 cells per block, local index 3 in the block at coordinate 1 is global index 11.
int global_index(int d, int local) { return sd::cells(d) * sd::coordinates[2 - d] + local; }

namespace {

const quor3d::Array1& centres(int d) { return d == 0 ? sd::xc : d == 1 ? sd::yc : sd::zc; }
const quor3d::Array1& nodes(int d) { return d == 0 ? sd::xb : d == 1 ? sd::yb : sd::zb; }

// Sets a over lo..hi with f at the positions pos[d](index).
void set(Array3& a, const std::array<int, 3>& lo, const std::array<int, 3>& hi,
         const std::array<const quor3d::Array1*, 3>& pos, const Field3& f)
{
    for (int k = lo[2]; k <= hi[2]; ++k)
        for (int j = lo[1]; j <= hi[1]; ++j)
            for (int i = lo[0]; i <= hi[0]; ++i) a(i, j, k) = f((*pos[0])(i), (*pos[1])(j), (*pos[2])(k));
}

}  // namespace

void set_cells(Array3& a, const Field3& f)
{
    set(a, {1, 1, 1}, {sd::nx, sd::ny, sd::nz}, {&centres(0), &centres(1), &centres(2)}, f);
}

void set_nodes(Array3& a, const Field3& f)
{
    set(a, {0, 0, 0}, {sd::nx, sd::ny, sd::nz}, {&nodes(0), &nodes(1), &nodes(2)}, f);
}

void set_face(int axis, const Field3& f)
{
    Array3& b = axis == 0 ? sd::bx : axis == 1 ? sd::by : sd::bz;
    std::array<int, 3> lo{1, 1, 1};
    std::array<const quor3d::Array1*, 3> pos{&centres(0), &centres(1), &centres(2)};
    // Only the face's own axis starts at 0 and takes node positions: for axis 0, i runs over 0..nx
    // with x from sd::xb.
    lo[axis] = 0;
    pos[axis] = &nodes(axis);
    set(b, lo, {sd::nx, sd::ny, sd::nz}, pos, f);
}

std::vector<double> gather(const Array3& a)
{
    std::array<int, 3> size{}, lo{};
    for (int d = 0; d < 3; ++d) {
        const bool staggered = a.lower(d) == -2;
        const int global = d == 0 ? sd::nx_global : d == 1 ? sd::ny_global : sd::nz_global;
        size[d] = global + 1;  // index 0 .. n_global
        // Index 0 of a later block is the same face as index n of the block before it, so only the
        // first block contributes it; the sum below would otherwise count it twice.
        lo[d] = staggered && sd::coordinates[2 - d] == 0 ? 0 : 1;
    }
    std::vector<double> local(static_cast<std::size_t>(size[0]) * size[1] * size[2], 0.0);
    for (int k = lo[2]; k <= sd::nz; ++k)
        for (int j = lo[1]; j <= sd::ny; ++j)
            for (int i = lo[0]; i <= sd::nx; ++i) {
                // x varies fastest. With 16 global cells per axis each size is 17, so global (1,
                // 2, 3) lands at 1 + 17 * (2 + 17 * 3) = 902.
                const std::size_t at = static_cast<std::size_t>(global_index(0, i)) +
                                       static_cast<std::size_t>(size[0]) *
                                           (global_index(1, j) + static_cast<std::size_t>(size[1]) * global_index(2, k));
                local[at] = a(i, j, k);
            }
    std::vector<double> global(local.size(), 0.0);
    // At most one process holds a value for an element and the rest hold 0.0, so the sum rounds
    // nothing.
    MPI_Allreduce(local.data(), global.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return global;
}

void mixed_state(const std::array<int, 3>& procs)
{
    StateOptions o;
    o.cells = {16, 16, 16};
    o.procs = procs;
    // The x width of 2 is one period of the sines and cosines of pi x below, so the profiles join
    // up at the periodic ends.
    o.domain = {-1, 1, -1, 1, -2, 2};
    o.stretch = {false, true, true};
    o.faces = {constants::bc_periodic, constants::bc_periodic, constants::bc_other,
               constants::bc_other,    constants::bc_other,    constants::bc_other};
    make_state(o);
    sd::rke = true;
    constexpr double pi = std::numbers::pi;
    // The stretched axes reach far beyond the domain's ends: every profile
    // stays bounded there.
    set_cells(sd::rho, [](double x, double y, double z) { return (1.5 - std::tanh(0.4 * z)) * (1.0 + 0.2 * std::sin(pi * x) * std::tanh(y)); });
    set_cells(sd::energy, [](double x, double y, double z) { return 1.5 + 0.3 * std::cos(pi * x) * std::sin(y + z); });
    set_nodes(sd::vx, [](double x, double y, double z) { return 0.4 * std::sin(pi * (x + 0.3 * y)) * std::cos(z); });
    set_nodes(sd::vy, [](double x, double, double z) { return -0.3 + 0.2 * std::cos(pi * x) * std::tanh(z); });
    set_nodes(sd::vz, [](double x, double y, double z) { return 0.25 * std::sin(pi * x) * std::cos(y) * std::cos(z); });
    set_face(0, [](double, double y, double z) { return 0.3 + 0.1 * std::sin(y) * std::tanh(z); });
    set_face(1, [](double x, double, double z) { return 0.2 * std::sin(pi * x) + 0.05 * std::tanh(z); });
    set_face(2, [](double x, double y, double) { return 0.5 + 0.1 * std::cos(pi * x) * std::tanh(y); });
    // Comes last, because the setters write interior values only.
    boundary::boundary_conditions();
}

std::vector<double> mixed_scenario(const std::array<int, 3>& procs, int steps)
{
    constexpr double pi = std::numbers::pi;
    mixed_state(procs);
    sd::dt = 0.02;
    for (int step = 1; step <= steps; ++step) {
        // Shifts the phases, so that successive steps remap with different velocities; it is not
        // tied to dt.
        const double t = 0.7 * step;
        set_nodes(sd::vx1, [t](double x, double y, double z) { return 0.5 * std::sin(pi * (x + t)) * std::cos(y) + 0.1 * std::tanh(z); });
        set_nodes(sd::vy1, [t](double x, double y, double z) { return 0.4 * std::cos(pi * x) * std::sin(y * z + t); });
        set_nodes(sd::vz1, [t](double x, double y, double z) { return 0.3 * std::cos(pi * x + t) * std::sin(y + z); });
        boundary::remap_v_bcs();
        remap::eulerian_remap(step);
        remap::energy_correction();
    }
    std::vector<double> all;
    // Callers depend on this order: with 16 global cells per axis a field takes 17 * 17 * 17 =
    // 4913 values, so energy starts at 4913.
    for (const Array3* a : {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz}) {
        const auto g = gather(*a);
        all.insert(all.end(), g.begin(), g.end());
    }
    return all;
}

void open_stretched_state(const std::array<int, 3>& cells, const std::array<int, 3>& procs)
{
    StateOptions o;
    o.cells = cells;
    o.procs = procs;
    o.domain = {-50, 50, -37.5, 37.5, 0, 20};
    o.stretch = {true, true, true};
    const int open = constants::bc_open;
    o.faces = {open, open, open, open, open, open};
    make_state(o);
}

void random_sweep_state(unsigned seed, double dt)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto fill = [&](Array3& a, double base, double spread) {
        // Values come from one generator in storage order, so moving a fill changes the later
        // fields for the same seed.
        for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] = base + spread * unit(random);
    };
    fill(sd::rho, 1.0, 0.4);
    fill(sd::energy, 2.0, 0.5);
    fill(sd::delta_ke, 0.0, 0.01);
    for (auto* v : {&sd::vx, &sd::vy, &sd::vz}) fill(*v, 0.0, 1.0);
    for (auto* b : {&sd::bx, &sd::by, &sd::bz}) fill(*b, 0.0, 3.0);
    const quor3d::Array1* widths[3] = {&sd::dxb, &sd::dyb, &sd::dzb};
    Array3* v1[3] = {&sd::vx1, &sd::vy1, &sd::vz1};
    for (int d = 0; d < 3; ++d) {
        double narrowest = 1e300;
        for (int i = widths[d]->lower(0); i <= widths[d]->upper(0); ++i) narrowest = std::min(narrowest, (*widths[d])(i));
        // Bounds the displacement in one step to 0.4 of the narrowest cell: with a width of 0.5
        // and dt of 0.1 the speed stays within 2.
        fill(*v1[d], 0.0, 0.4 * narrowest / dt);
        const int n = sd::cells(d);
        Array3& a = *v1[d];
        for (int k = a.lower(2); k <= a.upper(2); ++k)
            for (int j = a.lower(1); j <= a.upper(1); ++j)
                for (int i = a.lower(0); i <= a.upper(0); ++i) {
                    const int along = d == 0 ? i : d == 1 ? j : k;
                    if (along == 2) a(i, j, k) = 0.0;
                    // Plane n - 3 already has its final value, as the loops run upwards. With n =
                    // 5 it is the zeroed plane 2 and both come out zero; n of 6 or more keeps the
                    // planes apart.
                    if (along == n - 2) a(i, j, k) = -(d == 0 ? a(i - 1, j, k) : d == 1 ? a(i, j - 1, k) : a(i, j, k - 1));
                }
    }
}

}  // namespace quor3d_test
