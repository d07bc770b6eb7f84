#include "timestep.hpp"

#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "constants.hpp"
#include "equation_of_state.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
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

// The fields the limits of a cell read.
struct LimitFields {
    quor3d::View3<const double> rho, energy, xi_n, p_visc, bx, by, bz, vx, vy, vz, eta, eta_perp;
};

LimitFields limit_fields()
{
    using quor3d::cview;
    return {cview(sd::rho), cview(sd::energy), cview(sd::xi_n), cview(sd::p_visc), cview(sd::bx), cview(sd::by),
            cview(sd::bz),  cview(sd::vx),     cview(sd::vy),   cview(sd::vz),     cview(sd::eta), cview(sd::eta_perp)};
}

// The limits of one cell, before dt_multiplier. std::min drops a NaN, so a
// cell whose signal speed, velocity differences or resistivity are not
// finite is marked by a poison beside its limits: x - x is 0 for a finite x
// and NaN otherwise.
struct CellLimits {
    double wave[3];    // crossing of the cell along x, y, z at the signal speed
    double difference; // the velocity differences across the cell
    double resistive;  // resistive diffusion across the narrowest width
    double signal_poison, difference_poison, resistive_poison;
};

[[gnu::always_inline]] inline CellLimits cell_limits(const LimitFields& f, double dx, double dy, double dz, int ix,
                                                     int iy, int iz, double gamma, double ionise_pot, double visc)
{
    const double gm1 = gamma - 1.0;
    const double r = f.rho(ix, iy, iz);
    const double rho_c = std::max(r, tiny_guard);
    const double p = eos::pressure(gm1 * r, f.energy(ix, iy, iz), f.xi_n(ix, iy, iz), ionise_pot);
    const double b1 = f.bx(ix, iy, iz), b2 = f.by(ix, iy, iz), b3 = f.bz(ix, iy, iz);
    const double cf2 = eos::fast_speed2(gamma, p, b1, b2, b3, rho_c);
    const double w = (std::sqrt(cf2) + 2.0 * std::sqrt(f.p_visc(ix, iy, iz) / rho_c)) * visc;
    const double u = f.vx(ix, iy, iz), v = f.vy(ix, iy, iz), wz = f.vz(ix, iy, iz);
    const double s = std::abs(u - f.vx(ix - 1, iy, iz)) / dx + std::abs(v - f.vy(ix, iy - 1, iz)) / dy +
                     std::abs(wz - f.vz(ix, iy, iz - 1)) / dz;
    const double e1 = f.eta(ix, iy, iz), e2 = f.eta_perp(ix, iy, iz);
    const double e = std::max(std::max(e1, e2), tiny_guard);
    return {{dx / (std::abs(u) + w), dy / (std::abs(v) + w), dz / (std::abs(wz) + w)},
            1.0 / std::max(s, tiny_guard),
            std::min(std::min(0.2 * (dx * dx) / e, 0.2 * (dy * dy) / e), 0.2 * (dz * dz) / e),
            w - w,
            s - s,
            (e1 - e1) + (e2 - e2)};
}

// The step limit of a cell: the least of its wave and difference limits.
[[gnu::always_inline]] inline double step_limit(const CellLimits& c)
{
    return std::min(std::min(std::min(c.wave[0], c.wave[1]), c.wave[2]), c.difference);
}

// The limits of one row of cells ix = i0..i1 at (iy, iz), into `dt_row` and
// `dtr_row`, with their poisons in `dt_poison` and `dtr_poison`, all indexed
// from i0. The row holds no reduction (a minimum of doubles does not
// vectorise under strict IEEE rules, a row of limits does once sqrt need not
// set errno: g++ 12 -O3 -fno-math-errno -fno-trapping-math reports "loop
// vectorized using 16 byte vectors" here; neither flag changes a result).
void step_limits_row(double* __restrict dt_row, double* __restrict dtr_row, double* __restrict dt_poison,
                     double* __restrict dtr_poison, LimitFields f, quor3d::View1<const double> dxb, double dy,
                     double dz, int i0, int i1, int iy, int iz, double gamma, double ionise_pot, double visc)
{
    QUOR3D_SIMD
    for (int ix = i0; ix <= i1; ++ix) {
        const CellLimits c = cell_limits(f, dxb(ix), dy, dz, ix, iy, iz, gamma, ionise_pot, visc);
        dt_row[ix - i0] = step_limit(c);
        dtr_row[ix - i0] = c.resistive;
        dt_poison[ix - i0] = c.signal_poison + c.difference_poison;
        dtr_poison[ix - i0] = c.resistive_poison;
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
    const LimitFields f = limit_fields();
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
            step_limits_row(dt_row, dtr_row, dt_row_poison, dtr_row_poison, f, dxb, dyb(iy), dzb(iz), i0, i1, iy,
                            iz, gamma, ionise_pot, visc);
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

namespace {

// What can set a limit, in the order of the packet below.
constexpr const char* origins[] = {"the wave-crossing limit along x",
                                   "the wave-crossing limit along y",
                                   "the wave-crossing limit along z",
                                   "the velocity-difference limit",
                                   "a signal speed that is not finite",
                                   "velocity differences that are not finite",
                                   "the resistive limit",
                                   "a resistivity that is not finite"};

// The cell that sets one limit and its state, as the process holding it
// sends it to the others.
enum Packet { origin, gx, gy, gz, px, py, pz, limit, density, temperature, ux, uy, uz, fx, fy, fz, eta1, eta2, size };

}  // namespace

std::string limit_origin(bool resistive)
{
    using quor3d::cview;
    const LimitFields f = limit_fields();
    const auto dxb = cview(sd::dxb), dyb = cview(sd::dyb), dzb = cview(sd::dzb);
    const double gamma = sd::gamma, ionise_pot = sd::ionise_pot, visc = 1.0 + sd::visc1;

    // A cell whose limit is not finite comes first, then the least limit;
    // among equals an interior cell before a ghost copy and then the first
    // in set_dt's order. Searched only when a run stops, so that the step
    // itself keeps no record of where its minimum lies.
    struct Candidate {
        bool broken = false, ghost = true;
        double value = huge_real;
        int kind = 0;
        std::array<int, 3> at{0, 0, 0};
    } best;
    bool found = false;
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    for (int iz = -1; iz <= sd::nz + 1; ++iz)
        for (int iy = -1; iy <= sd::ny + 1; ++iy)
            for (int ix = -1; ix <= sd::nx + 1; ++ix) {
                const CellLimits c = cell_limits(f, dxb(ix), dyb(iy), dzb(iz), ix, iy, iz, gamma, ionise_pot, visc);
                Candidate here;
                here.at = {ix, iy, iz};
                here.ghost = false;
                for (int d = 0; d < 3; ++d) here.ghost = here.ghost || here.at[d] < 1 || here.at[d] > n[d];
                if (resistive) {
                    here.broken = std::isnan(c.resistive_poison);
                    here.kind = here.broken ? 7 : 6;
                    here.value = c.resistive;
                } else {
                    const double limits[4] = {c.wave[0], c.wave[1], c.wave[2], c.difference};
                    here.broken = std::isnan(c.signal_poison) || std::isnan(c.difference_poison);
                    here.kind = std::isnan(c.signal_poison) ? 4 : std::isnan(c.difference_poison) ? 5 : 0;
                    if (!here.broken)
                        for (int l = 1; l < 4; ++l)
                            if (limits[l] < limits[here.kind]) here.kind = l;
                    here.value = limits[here.broken ? 0 : here.kind];
                }
                const bool better =
                    !found || (here.broken != best.broken
                                   ? here.broken
                                   : (!here.broken && here.value < best.value) ||
                                         ((here.broken || here.value == best.value) && best.ghost && !here.ghost));
                if (better) best = here;
                found = true;
            }

    // The same order over the processes, ties going to the lowest rank, so
    // that every process grid names the same cell.
    struct {
        double key;
        int order;
    } mine{best.broken ? -std::numeric_limits<double>::infinity() : best.value,
           (best.ghost ? sd::nproc : 0) + sd::rank},
        chosen{};
    sd::errcode = MPI_Allreduce(&mine, &chosen, 1, MPI_DOUBLE_INT, MPI_MINLOC, sd::comm);
    const int holder = chosen.order % sd::nproc;

    std::array<double, Packet::size> packet{};
    if (sd::rank == holder) {
        const auto [ix, iy, iz] = best.at;
        const int global[3] = {ix + sd::nx * sd::coordinates[2], iy + sd::ny * sd::coordinates[1],
                               iz + sd::nz * sd::coordinates[0]};
        packet = {static_cast<double>(best.kind),
                  static_cast<double>(global[0]),
                  static_cast<double>(global[1]),
                  static_cast<double>(global[2]),
                  sd::xc(ix),
                  sd::yc(iy),
                  sd::zc(iz),
                  best.value * sd::dt_multiplier,
                  f.rho(ix, iy, iz),
                  eos::temperature((gamma - 1.0) * sd::ion_mass, f.energy(ix, iy, iz), f.xi_n(ix, iy, iz), ionise_pot),
                  f.vx(ix, iy, iz),
                  f.vy(ix, iy, iz),
                  f.vz(ix, iy, iz),
                  f.bx(ix, iy, iz),
                  f.by(ix, iy, iz),
                  f.bz(ix, iy, iz),
                  f.eta(ix, iy, iz),
                  f.eta_perp(ix, iy, iz)};
    }
    sd::errcode = MPI_Bcast(packet.data(), Packet::size, sd::mpireal, holder, sd::comm);

    const auto index = [](double v) { return static_cast<int>(v); };
    const int n_global[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    bool ghost = false;
    for (int d = 0; d < 3; ++d) ghost = ghost || index(packet[gx + d]) < 1 || index(packet[gx + d]) > n_global[d];
    std::string cell = "(";
    for (int d = 0; d < 3; ++d) (cell += std::to_string(index(packet[gx + d]))) += d < 2 ? ", " : ")";
    std::string line = strings::free_format(
        "Set by", origins[index(packet[origin])], "in", ghost ? "ghost cell" : "cell", cell, "at x =", packet[px],
        "y =", packet[py], "z =", strings::item(packet[pz]) + ",", resistive ? "which gives dtr =" : "which gives dt =",
        strings::item(packet[limit]) + ":", "density", packet[density], "temperature", packet[temperature], "velocity",
        packet[ux], packet[uy], packet[uz], "field", packet[fx], packet[fy], packet[fz]);
    if (resistive) line += strings::free_format("eta", packet[eta1], "eta_perp", packet[eta2]);
    return line;
}

}  // namespace timestep
