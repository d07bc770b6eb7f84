#include "start_fields.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "constants.hpp"
#include "emergence.hpp"
#include "equation_of_state.hpp"
#include "run_files.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace start_fields {
namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double four_pi = 12.566370614359172;

// Signs of the four segments of braided_tube.
constexpr std::array<int, 4> KLIST{1, -1, 1, -1};

// Temperature below z = 0: rising linearly with depth (z = 0 belongs here).
double linear_branch(double z, double gamma) { return 1.0 - 2.0 * (gamma - 1.0) * z / gamma; }

double two_piece_temperature(double z, double gamma) { return z <= 0.0 ? linear_branch(z, gamma) : 1.0; }

double four_piece_temperature(double z, double gamma)
{
    if (z <= 0.0) return linear_branch(z, gamma);
    if (z <= 10.0) return 1.0;
    if (z <= 20.0) return std::pow(150.0, (z - 10.0) / 10.0);
    return 150.0;
}

using Profile = double (*)(double z, double gamma);

// The depth of each atmosphere that fixes its bottom density.
constexpr double reduced_depth = 140.0;
constexpr double full_depth = 60.0;

// Density at the bottom of the column: the polytrope of the linear branch
// evaluated where that branch reaches 1 + depth·(gamma - 1)/gamma.
double bottom_density(double depth, double gamma)
{
    return std::pow(1.0 + depth * (gamma - 1.0) / gamma, (2.0 - gamma) / (2.0 * (gamma - 1.0)));
}

// Above the level where the isothermal atmosphere thins below the density
// floor the gas is held at the floor, out of balance, and falls. The cell
// divergence and the node pressure force both take side means over the two
// node planes, or the two cells, along each other axis, so vy and vz that
// alternate from one x node plane to the next (or vx, vz along y) drop out
// of both: only the viscous shear across the cell's width holds them, and
// across cells much wider than tall that is weak. In the floored gas they
// grow, their heating takes the temperature up by orders of magnitude and
// the step collapses. Runs of the example's atmosphere with its tube held
// to t = 36 with cells there 21.33 times as wide as tall and collapsed at
// 28.4 and 42.7; the warning starts just above the widest that held.
constexpr double widest_held = 21.4;

void report_thin_top(int level)
{
    const quor3d::Array1& zb = sd::zb_global;
    double height = constants::huge_real;
    for (int g = level; g <= sd::nz_global; ++g) height = std::min(height, zb(g) - zb(g - 1));
    double width[2] = {0.0, 0.0};
    const quor3d::Array1* const nodes[2] = {&sd::xb_global, &sd::yb_global};
    const int counts[2] = {sd::nx_global, sd::ny_global};
    for (int a = 0; a < 2; ++a)
        for (int i = 1; i <= counts[a]; ++i) width[a] = std::max(width[a], (*nodes[a])(i) - (*nodes[a])(i - 1));
    const int wide = width[1] > width[0] ? 1 : 0;
    const double ratio = width[wide] / height;
    if (ratio <= widest_held) return;
    const double z = 0.5 * (zb(level) + zb(level - 1));
    run_files::note_start(strings::free_format(
        "Warning: the atmosphere is at the density floor from z =", z, "up, out of balance, in cells", ratio,
        "times as wide along", wide == 0 ? "x" : "y", "as tall: motions alternating from one node plane to the next",
        "go unchecked there and the step may collapse; a top below z =", z, "or cells at most", widest_held,
        "times as wide as tall avoid it"));
}

// A layer of the atmosphere in hydrostatic balance with the one below it:
// gravity g acts on the two half cells between their centres, dz apart,
// weighted by the widths of the cells.
struct HydrostaticLayer {
    double below_weight, own_weight, dz;
};

HydrostaticLayer hydrostatic_layer(double g, double width_below, double width_own, double dz)
{
    const double s = width_own + width_below;
    return {g * width_below / s, g * width_own / s, dz};
}

// The layer's density from the one below it, the one recurrence both the
// run's atmosphere and the reference column climb, so that they agree to
// the bit.
[[gnu::always_inline]] inline double density_above(const HydrostaticLayer& h, double gm1, double rho_below,
                                                   double energy_below, double energy_own)
{
    return rho_below * (eos::ionised_temperature(gm1, energy_below) / h.dz - h.below_weight) /
           (eos::ionised_temperature(gm1, energy_own) / h.dz + h.own_weight);
}

// The reference table of Newton cooling: density, temperature and
// relaxation time of every global cell level -1..nz_global+2 of the initial
// atmosphere. Each process integrates the whole column itself from the
// global grid, with the arithmetic of build_axis and integrate_column, so
// the values do not depend on the process grid and come back unchanged on
// a restart. Rows -1..nz+2 hold this process's own levels in their order
// (the Lagrangian step's full-step update relaxes the energy of its own
// layers towards t_ref there); the rows above hold the other levels, those
// below the block first, both in upward order. Where cells above z = 0 are
// 2 units tall or more the integration turns negative (the run floors the
// atmosphere's own density); the table's densities are floored alike once
// the column is integrated, so that every row's relaxation time is finite
// and positive and a cell at the floor finds a row near its density.
// Returns the first interior level whose integrated density is zero or
// negative, or 0 when there is none.
int fill_reference(Profile temperature, double depth)
{
    const int ng = sd::nz_global;
    const quor3d::Array1& zb = sd::zb_global;
    quor3d::Array1 zc("zc_global", {-1}, {ng + 2}), dzb("dzb_global", {-1}, {ng + 2});
    quor3d::Array1 rho("rho_column", {-1}, {ng + 2}), energy("energy_column", {-1}, {ng + 2});
    const double gm1 = sd::gamma - 1.0;
    for (int g = -1; g <= ng + 2; ++g) {
        zc(g) = (zb(g) + zb(g - 1)) * 0.5;
        dzb(g) = zb(g) - zb(g - 1);
        energy(g) = eos::ionised_energy(gm1, temperature(zc(g), sd::gamma));
    }
    constexpr double grav = 1.0;  // as at every height of the run
    rho(-1) = bottom_density(depth, sd::gamma);
    for (int g = 0; g <= ng + 2; ++g) {
        const HydrostaticLayer h = hydrostatic_layer(grav, dzb(g - 1), dzb(g), zc(g) - zc(g - 1));
        rho(g) = density_above(h, gm1, rho(g - 1), energy(g - 1), energy(g));
    }
    int first_non_positive = 0, first_floored = 0;
    for (int g = ng; g >= 1; --g) {
        if (!(rho(g) > 0.0)) first_non_positive = g;
        if (!(rho(g) >= constants::density_floor)) first_floored = g;
    }
    if (first_floored > 0 && first_non_positive == 0) report_thin_top(first_floored);
    for (int g = -1; g <= ng + 2; ++g) rho(g) = std::max(rho(g), constants::density_floor);
    const double rho0 = rho(emergence::nearest_to_zero(zc));

    const int offset = sd::nz * sd::coordinates[0];
    int row = -1;
    auto put = [&](int level) {
        sd::rho_ref(row) = rho(level);
        sd::t_ref(row) = temperature(zc(level), sd::gamma);
        sd::tau_ref(row) = emergence::relaxation_time(rho(level), rho0);
        ++row;
    };
    for (int iz = -1; iz <= sd::nz + 2; ++iz) put(offset + iz);
    for (int level = -1; level < offset - 1; ++level) put(level);
    for (int level = offset + sd::nz + 3; level <= ng + 2; ++level) put(level);
    return first_non_positive;
}

// Each layer's density is the one below times
// (T_below/dz - w_below)/(T_own/dz + w_own) with the weights w about 1/2:
// a cell at least twice as tall as the temperature of the layer below it
// (code units, 1 in the isothermal layer above z = 0) turns the density
// zero or negative, and the floor leaves vacuum above dense gas, which
// collapses within a few steps. The integration stays as it is; the
// start-up says where it failed and what grid would hold the atmosphere.
void report_non_positive(int level, double lowest_temperature)
{
    const double z = 0.5 * (sd::zb_global(level) + sd::zb_global(level - 1));
    const double height = (sd::z_end - sd::z_start) / lowest_temperature;
    run_files::note_start(strings::free_format(
        "Warning: the atmosphere's density integration turns zero or negative from cell level", level,
        "up, at z =", z, "and above, and is floored at", constants::density_floor,
        "there; cells less than", 2.0 * lowest_temperature, "units tall keep it positive"));
    if (!sd::z_stretch)
        run_files::note_start(strings::free_format("Warning: that takes at least", static_cast<int>(std::floor(height / 2.0)) + 1,
                                                   "cells along z for this domain"));
}

using quor3d::for_block;
using quor3d::View1;
using quor3d::View3;

// One plane iz of a cell-centred field, ghost columns included: contiguous,
// since the plane spans the array's whole x and y range.
double* plane(quor3d::Array3& a, int iz) { return &a(-1, -1, iz); }
int plane_count() { return (sd::nx + 4) * (sd::ny + 4); }
quor3d::Range3 layer(int iz) { return {-1, sd::nx + 2, -1, sd::ny + 2, iz, iz}; }

// Each layer follows from the one below it, so the column is integrated in
// one upward sweep; a process above the bottom waits for the layer the
// process below computed last and hands its own on when done.
void integrate_column()
{
    const bool bottom = sd::coordinates[0] == 0;
    const bool top = sd::coordinates[0] == sd::nprocz - 1;
    if (!bottom) {
        sd::errcode = MPI_Recv(plane(sd::rho, -1), plane_count(), sd::mpireal, sd::front, sd::tag, sd::comm, &sd::status);
        sd::errcode =
            MPI_Recv(plane(sd::energy, -1), plane_count(), sd::mpireal, sd::front, sd::tag, sd::comm, &sd::status);
    }

    const double gm1 = sd::gamma - 1.0;
    const View3<double> rho = view(sd::rho);
    const View3<const double> energy = cview(sd::energy);
    for (int iz = 0; iz <= sd::nz + 2; ++iz) {
        const HydrostaticLayer h = hydrostatic_layer(sd::grav(iz - 1), sd::dzb(iz - 1), sd::dzb(iz), sd::dzc(iz - 1));
        for_block(layer(iz), [=](int ix, int iy, int k) {
            rho(ix, iy, k) = density_above(h, gm1, rho(ix, iy, k - 1), energy(ix, iy, k - 1), energy(ix, iy, k));
        });
    }

    if (!top) {
        sd::errcode = MPI_Send(plane(sd::rho, sd::nz - 1), plane_count(), sd::mpireal, sd::back, sd::tag, sd::comm);
        sd::errcode = MPI_Send(plane(sd::energy, sd::nz - 1), plane_count(), sd::mpireal, sd::back, sd::tag, sd::comm);
    }
}

// Vertical velocity added at node (ix, iy, iz), evaluated at the centre of
// the cell whose upper corner the node is. The factors of each height and
// each y are taken once per layer and row.
void reduced_perturbation()
{
    const View3<double> vz = view(sd::vz);
    const View1<const double> xc = cview(sd::xc);
    const int nx = sd::nx;
    for (int iz = -1; iz <= sd::nz + 1; ++iz) {
        const double z = sd::zc(iz);
        const double layer = -0.01 * std::exp(-(z + 5.0) * (z + 5.0));
        const double gz1 = (z + 10.0) * (z + 10.0);
        const double gz2 = (z + 9.0) * (z + 9.0);
        for (int iy = -1; iy <= sd::ny + 1; ++iy) {
            const double y = sd::yc(iy);
            const double cy = std::cos(two_pi * y / 18.0);
            const double c2y = std::cos(four_pi * y / 18.0);
            const double gy1 = (y - 3.0) * (y - 3.0);
            const double gy2 = (y - 6.0) * (y - 6.0);
            QUOR3D_SIMD
            for (int ix = -1; ix <= nx + 1; ++ix) {
                const double x = xc(ix);
                vz(ix, iy, iz) += layer * (2.0 * std::cos(two_pi * x / 10.392304845413264) * cy + c2y) +
                                  0.15 * (std::exp(-((x - 5.0) * (x - 5.0) + gy1 + gz1)) +
                                          std::exp(-((x + 5.0) * (x + 5.0) + gy2 + gz2)));
            }
        }
    }
}

void full_perturbation()
{
    const View3<double> vz = view(sd::vz);
    const View1<const double> xc = cview(sd::xc);
    const int nx = sd::nx;
    for (int iz = -1; iz <= sd::nz + 1; ++iz) {
        const double z = sd::zc(iz);
        const double layer = -0.5 * std::exp(-(z + 5.0) * (z + 5.0));
        for (int iy = -1; iy <= sd::ny + 1; ++iy) {
            const double y = sd::yc(iy);
            const double cy = std::cos(two_pi * y / 10.0);
            const double c2y = 0.3 * std::cos(four_pi * y / 10.0);
            QUOR3D_SIMD
            for (int ix = -1; ix <= nx + 1; ++ix) {
                const double x = xc(ix);
                vz(ix, iy, iz) += layer * (2.0 * std::cos(two_pi * x / 5.0) * cy + c2y);
            }
        }
    }
}

void build_atmosphere(Profile temperature, double depth, void (*perturbation)())
{
    for (auto* a : {&sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz}) a->fill(0.0);
    sd::grav.fill(1.0);

    const double gm1 = sd::gamma - 1.0;
    const View3<double> energy = view(sd::energy);
    for (int iz = -1; iz <= sd::nz + 2; ++iz) {
        const double e = eos::ionised_energy(gm1, temperature(sd::zc(iz), sd::gamma));
        for_block(layer(iz), [=](int ix, int iy, int k) { energy(ix, iy, k) = e; });
    }
    const int non_positive = fill_reference(temperature, depth);
    // Both profiles are 1 at their coolest, above z = 0.
    if (non_positive > 0) report_non_positive(non_positive, 1.0);

    sd::rho.fill(bottom_density(depth, sd::gamma));
    integrate_column();
    perturbation();
}

}  // namespace

void equilibrium() { reduced_atmosphere(); }
void reduced_atmosphere() { build_atmosphere(two_piece_temperature, reduced_depth, reduced_perturbation); }
void full_atmosphere() { build_atmosphere(four_piece_temperature, full_depth, full_perturbation); }

void reduced_ref() { fill_reference(two_piece_temperature, reduced_depth); }
void full_ref() { fill_reference(four_piece_temperature, full_depth); }

void twisted_tube()
{
    const double gm1 = sd::gamma - 1.0;
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    const quor3d::View1<const double> xc = quor3d::cview(sd::xc), xb = quor3d::cview(sd::xb), yc = quor3d::cview(sd::yc),
                                      zc = quor3d::cview(sd::zc), zb = quor3d::cview(sd::zb);
    const quor3d::View3<double> bx = quor3d::view(sd::bx), by = quor3d::view(sd::by), bz = quor3d::view(sd::bz),
                                rho = quor3d::view(sd::rho), energy = quor3d::view(sd::energy),
                                vz = quor3d::view(sd::vz);
    // Cells left without positive pressure, each counted on one process
    // only: a plane at index 0 above the bottom belongs to the block below.
    const int x0 = sd::coordinates[2] == 0 ? 0 : 1;
    const int y0 = sd::coordinates[1] == 0 ? 0 : 1;
    const int z0 = sd::coordinates[0] == 0 ? 0 : 1;
    double cold = 0.0;
    for (int iz = 0; iz <= nz; ++iz) {
        const double hb = zb(iz) + 20.0;  // heights above the axis
        const double hc = zc(iz) + 20.0;
        for (int iy = 0; iy <= ny; ++iy) {
            const double y = yc(iy);
            const double ey = std::exp(-y * y / 400.0);
            const double a = std::pow(0.01, ey);
            const double ym = (y - 5.0) * (y - 5.0);
            const double yp = (y + 5.0) * (y + 5.0);
            const bool own_row = iz >= z0 && iy >= y0;
            QUOR3D_SIMD
            for (int ix = 0; ix <= nx; ++ix) {
                const double x = xc(ix);
                const double rb2 = x * x + hb * hb;
                const double rc2 = x * x + hc * hc;
                const double e4 = std::exp(-(ym + rb2));
                const double e5 = std::exp(-(yp + rb2));
                const double axial = std::exp(-rb2 / 12.25);

                by(ix, iy, iz) += 7.0 * axial;
                bx(ix, iy, iz) += 2.1 * hc * std::exp(-rc2 / 12.25) + (e5 - e4) * hb;
                bz(ix, iy, iz) += -2.1 * x * axial + (e4 - e5) * x;

                const double dp = 24.5 * std::exp(-2.0 * rc2 / 12.25) * (0.09 * rc2 + 1.0 - 0.55125);
                const double r = rho(ix, iy, iz);
                const double p = eos::ideal_pressure(gm1, r, energy(ix, iy, iz));
                const double r_new = r - r * (dp / p) * ey;
                rho(ix, iy, iz) = r_new;
                energy(ix, iy, iz) = eos::ideal_energy(gm1, r_new, p - dp);
                cold += own_row && ix >= x0 && !(p - dp > 0.0) ? 1.0 : 0.0;

                const double xn = xb(ix);
                vz(ix, iy, iz) += std::exp(-std::sqrt(xn * xn + hb * hb) / 12.25) * a;
            }
        }
    }

    // Negative temperatures would run on to a successful end.
    double cold_everywhere = 0.0;
    sd::errcode = MPI_Allreduce(&cold, &cold_everywhere, 1, sd::mpireal, MPI_SUM, sd::comm);
    if (cold_everywhere > 0.0) {
        run_files::stop_start_up(strings::free_format("Cannot add the flux tube: its pressure deficit reaches or exceeds "
                                                      "the gas pressure in",
                                                      static_cast<long long>(cold_everywhere),
                                                      "cells of the restored state"));
    }
}

// Each segment winds the field about the tube's axis height z = -20; every
// change stays inside the cylinder of radius 2.5 about x = 0, z = -20.
void braided_tube()
{
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    const quor3d::View1<const double> xc = quor3d::cview(sd::xc), yc = quor3d::cview(sd::yc),
                                      yb = quor3d::cview(sd::yb), zc = quor3d::cview(sd::zc),
                                      zb = quor3d::cview(sd::zb);
    const quor3d::View3<double> bx = quor3d::view(sd::bx), bz = quor3d::view(sd::bz);
    for (int iz = 0; iz <= nz; ++iz) {
        const double dc = zc(iz) + 20.0;
        const double db = zb(iz) + 20.0;
        for (int iy = 0; iy <= ny; ++iy) {
            for (int m = 1; m <= 4; ++m) {
                const double k = KLIST[m - 1];
                const double c = 8.0 * m - 20.0;
                const double wx = (yb(iy) - c) * (yb(iy) - c) / 25.0;
                const double wz = (yc(iy) - c) * (yc(iy) - c) / 25.0;
                QUOR3D_SIMD
                for (int ix = 0; ix <= nx; ++ix) {
                    const double x = xc(ix);
                    const double in_x = std::sqrt(x * x + dc * dc) <= 2.5 ? 1.0 : 0.0;
                    const double in_z = std::sqrt(x * x + db * db) <= 2.5 ? 1.0 : 0.0;
                    bx(ix, iy, iz) -= in_x * 2.0 * k * dc * std::exp(-(x * x + dc * dc) - wx);
                    bz(ix, iy, iz) += in_z * 2.0 * k * x * std::exp(-(x * x + db * db) - wz);
                }
            }
        }
    }
}

}  // namespace start_fields
