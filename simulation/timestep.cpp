#include "timestep.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "constants.hpp"
#include "equation_of_state.hpp"
#include "shared_data.hpp"
#include "view.hpp"

namespace timestep {
namespace {

using constants::huge_real;
using constants::tiny_guard;

// Minimum that keeps a NaN: MPI_MIN, like std::min, may drop one.
void nan_keeping_min(void* in, void* inout, int* count, MPI_Datatype*)
{
    const double* a = static_cast<const double*>(in);
    double* b = static_cast<double*>(inout);
    for (int i = 0; i < *count; ++i) b[i] = std::isnan(a[i]) || std::isnan(b[i]) ? a[i] + b[i] : std::min(a[i], b[i]);
}

double reduce_min_keeping_nan(double local)
{
    static MPI_Op op = [] {
        MPI_Op created;
        MPI_Op_create(nan_keeping_min, 1, &created);
        return created;
    }();
    double global = 0.0;
    sd::errcode = MPI_Allreduce(&local, &global, 1, sd::mpireal, op, sd::comm);
    return global;
}

// The limits of one row of cells ix = i0..i1 at (iy, iz), into `dt_row` and
// `dtr_row`, with their poisons (below) in `dt_poison` and `dtr_poison`, all
// indexed from i0. The row holds no reduction (a minimum of doubles does not
// vectorise under strict IEEE rules, a row of limits does once sqrt need not
// set errno: g++ 12 -O3 -fno-math-errno -fno-trapping-math reports "loop
// vectorized using 16 byte vectors" here; neither flag changes a result).
// std::min drops a NaN, so a cell whose signal speed, velocity differences
// or resistivity are not finite poisons its row separately: x - x is 0 for a
// finite x and NaN otherwise.
void step_limits_row(double* __restrict dt_row, double* __restrict dtr_row, double* __restrict dt_poison,
                     double* __restrict dtr_poison,
                     quor3d::View3<const double> rho, quor3d::View3<const double> energy,
                     quor3d::View3<const double> xi_n, quor3d::View3<const double> p_visc,
                     quor3d::View3<const double> bx, quor3d::View3<const double> by, quor3d::View3<const double> bz,
                     quor3d::View3<const double> vx, quor3d::View3<const double> vy, quor3d::View3<const double> vz,
                     quor3d::View3<const double> eta, quor3d::View3<const double> eta_perp,
                     quor3d::View1<const double> dxb, double dy, double dz, int i0, int i1, int iy, int iz,
                     double gamma, double ionise_pot, double visc)
{
    const double gm1 = gamma - 1.0;
    QUOR3D_SIMD
    for (int ix = i0; ix <= i1; ++ix) {
        const double dx = dxb(ix);
        const double r = rho(ix, iy, iz);
        const double rho_c = std::max(r, tiny_guard);
        const double p = eos::pressure(gm1 * r, energy(ix, iy, iz), xi_n(ix, iy, iz), ionise_pot);
        const double b1 = bx(ix, iy, iz), b2 = by(ix, iy, iz), b3 = bz(ix, iy, iz);
        const double cf2 = eos::fast_speed2(gamma, p, b1, b2, b3, rho_c);
        const double w = (std::sqrt(cf2) + 2.0 * std::sqrt(p_visc(ix, iy, iz) / rho_c)) * visc;
        const double u = vx(ix, iy, iz), v = vy(ix, iy, iz), wz = vz(ix, iy, iz);
        const double wave = std::min(std::min(dx / (std::abs(u) + w), dy / (std::abs(v) + w)), dz / (std::abs(wz) + w));
        const double s = std::abs(u - vx(ix - 1, iy, iz)) / dx + std::abs(v - vy(ix, iy - 1, iz)) / dy +
                         std::abs(wz - vz(ix, iy, iz - 1)) / dz;
        dt_row[ix - i0] = std::min(wave, 1.0 / std::max(s, tiny_guard));
        const double e1 = eta(ix, iy, iz), e2 = eta_perp(ix, iy, iz);
        const double e = std::max(std::max(e1, e2), tiny_guard);
        dtr_row[ix - i0] = std::min(std::min(0.2 * (dx * dx) / e, 0.2 * (dy * dy) / e), 0.2 * (dz * dz) / e);
        dt_poison[ix - i0] = (w - w) + (s - s);
        dtr_poison[ix - i0] = (e1 - e1) + (e2 - e2);
    }
}

// The rows of set_dt's limits, kept for the block's rows (cells -1..nx+1).
struct StepRows {
    std::vector<double> dt, dtr, dt_poison, dtr_poison;
} step_rows;

}  // namespace

void size_step_rows()
{
    const std::size_t n = static_cast<std::size_t>(sd::nx) + 3;
    if (step_rows.dt.size() == n) return;
    for (auto* row : {&step_rows.dt, &step_rows.dtr, &step_rows.dt_poison, &step_rows.dtr_poison}) row->assign(n, 0.0);
}

void set_dt()
{
    using quor3d::cview;
    const auto rho = cview(sd::rho), energy = cview(sd::energy), xi_n = cview(sd::xi_n), p_visc = cview(sd::p_visc);
    const auto bx = cview(sd::bx), by = cview(sd::by), bz = cview(sd::bz);
    const auto vx = cview(sd::vx), vy = cview(sd::vy), vz = cview(sd::vz);
    const auto eta = cview(sd::eta), eta_perp = cview(sd::eta_perp);
    const auto dxb = cview(sd::dxb), dyb = cview(sd::dyb), dzb = cview(sd::dzb);
    const double gamma = sd::gamma, ionise_pot = sd::ionise_pot, visc = 1.0 + sd::visc1;

    // Both lower ghost layers and the first upper one take part. The minima
    // are exact in any order; the rows are reduced in order all the same.
    const int i0 = -1, i1 = sd::nx + 1;
    const std::size_t n = static_cast<std::size_t>(i1 - i0 + 1);
    size_step_rows();
    double* dt_row = step_rows.dt.data();
    double* dtr_row = step_rows.dtr.data();
    double* dt_row_poison = step_rows.dt_poison.data();
    double* dtr_row_poison = step_rows.dtr_poison.data();
    double dt_loc = huge_real, dtr_loc = huge_real, dt_poison = 0.0, dtr_poison = 0.0;
    for (int iz = -1; iz <= sd::nz + 1; ++iz)
        for (int iy = -1; iy <= sd::ny + 1; ++iy) {
            step_limits_row(dt_row, dtr_row, dt_row_poison, dtr_row_poison, rho, energy,
                            xi_n, p_visc, bx, by, bz, vx, vy, vz, eta, eta_perp, dxb, dyb(iy), dzb(iz), i0, i1, iy, iz,
                            gamma, ionise_pot, visc);
            for (std::size_t i = 0; i < n; ++i) {
                dt_loc = std::min(dt_loc, dt_row[i]);
                dtr_loc = std::min(dtr_loc, dtr_row[i]);
                dt_poison += dt_row_poison[i];
                dtr_poison += dtr_row_poison[i];
            }
        }
    sd::dt = reduce_min_keeping_nan(dt_loc + dt_poison) * sd::dt_multiplier;
    sd::dtr = reduce_min_keeping_nan(dtr_loc + dtr_poison) * sd::dt_multiplier;
}

}  // namespace timestep
