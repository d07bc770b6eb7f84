#include "diagnostics.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "continuation.hpp"
#include "procgrid.hpp"
#include "run_files.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace diagnostics {
namespace {

using constants::huge_real;
using constants::tiny_guard;

double reduce(double local, MPI_Op op)
{
    double global = 0.0;
    sd::errcode = MPI_Allreduce(&local, &global, 1, sd::mpireal, op, sd::comm);
    return global;
}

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
    return reduce(local, op);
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
        const double p = gm1 * r * (energy(ix, iy, iz) - (1.0 - xi_n(ix, iy, iz)) * ionise_pot);
        const double b1 = bx(ix, iy, iz), b2 = by(ix, iy, iz), b3 = bz(ix, iy, iz);
        const double cf2 = (gamma * p + b1 * b1 + b2 * b2 + b3 * b3) / rho_c;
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

namespace {

struct EnergySums {
    double magnetic = 0.0, kinetic = 0.0, internal = 0.0;
};

// This block's share of the energies, summed in one fixed order so that
// every run of the same state gives the same bits.
EnergySums block_energies(quor3d::View3<const double> bx, quor3d::View3<const double> by,
                          quor3d::View3<const double> bz, quor3d::View3<const double> cv,
                          quor3d::View3<const double> rho, quor3d::View3<const double> energy,
                          quor3d::View3<const double> vx, quor3d::View3<const double> vy,
                          quor3d::View3<const double> vz, int nx, int ny, int nz)
{
    EnergySums sums;
    // Each face enters with a quarter of its square from each cell beside
    // it, so the blocks' sums add up to the domain's.
    double eb = 0.0, eint = 0.0;
    quor3d::for_block({1, nx, 1, ny, 1, nz}, [=, &eb, &eint](int ix, int iy, int iz) {
        const double w2 = (bx(ix, iy, iz) * bx(ix, iy, iz) + bx(ix - 1, iy, iz) * bx(ix - 1, iy, iz)) * 0.5;
        const double w3 = (by(ix, iy, iz) * by(ix, iy, iz) + by(ix, iy - 1, iz) * by(ix, iy - 1, iz)) * 0.5;
        const double w4 = (bz(ix, iy, iz) * bz(ix, iy, iz) + bz(ix, iy, iz - 1) * bz(ix, iy, iz - 1)) * 0.5;
        const double w1 = (w2 + w3 + w4) * 0.5;
        eb += w1 * cv(ix, iy, iz);
        eint += energy(ix, iy, iz) * rho(ix, iy, iz) * cv(ix, iy, iz);
    });

    // Nodes on the block's faces are shared with the neighbouring blocks
    // (or lie on the domain's boundary): a face node counts one half, an
    // edge node a quarter, a corner node an eighth.
    double eke = 0.0;
    quor3d::for_block({0, nx, 0, ny, 0, nz}, [=, &eke](int ix, int iy, int iz) {
        const double wz = (iz == 0 || iz == nz) ? 0.5 : 1.0;
        const double wyz = ((iy == 0 || iy == ny) ? 0.5 : 1.0) * wz;
        const double wx = (ix == 0 || ix == nx) ? 0.5 : 1.0;
        const int i = ix, ip = ix + 1, j = iy, jp = iy + 1, k = iz, kp = iz + 1;
        const double sc = cv(i, j, k) + cv(ip, j, k) + cv(i, jp, k) + cv(ip, jp, k) + cv(i, j, kp) + cv(ip, j, kp) +
                          cv(i, jp, kp) + cv(ip, jp, kp);
        const double sm = rho(i, j, k) * cv(i, j, k) + rho(ip, j, k) * cv(ip, j, k) + rho(i, jp, k) * cv(i, jp, k) +
                          rho(ip, jp, k) * cv(ip, jp, k) + rho(i, j, kp) * cv(i, j, kp) +
                          rho(ip, j, kp) * cv(ip, j, kp) + rho(i, jp, kp) * cv(i, jp, kp) +
                          rho(ip, jp, kp) * cv(ip, jp, kp);
        const double u = vx(ix, iy, iz), v = vy(ix, iy, iz), w = vz(ix, iy, iz);
        const double w1 = (u * u + v * v + w * w) * (sm / sc) * (sc * 0.125);
        eke += 0.5 * (w1 * wx * wyz);
    });
    sums.magnetic = eb;
    sums.kinetic = eke;
    sums.internal = eint;
    return sums;
}

double largest(quor3d::View3<const double> a, const quor3d::Range3& range)
{
    double m = -huge_real;
    quor3d::for_block(range, [=, &m](int i, int j, int k) { m = std::max(m, a(i, j, k)); });
    return m;
}

}  // namespace

void energy_account(double& energy_b, double& energy_ke, double& energy_int)
{
    using quor3d::cview;
    const EnergySums local = block_energies(cview(sd::bx), cview(sd::by), cview(sd::bz), cview(sd::cv), cview(sd::rho),
                                            cview(sd::energy), cview(sd::vx), cview(sd::vy), cview(sd::vz), sd::nx,
                                            sd::ny, sd::nz);
    energy_ke = reduce(local.kinetic, MPI_SUM);
    energy_b = reduce(local.magnetic, MPI_SUM);
    energy_int = reduce(local.internal, MPI_SUM);
}

void output_log()
{
    using strings::free_format;
    const auto line = [](const std::string& text) { run_files::log_line(text); };
    if (sd::restart) {
        line(free_format("*********************"));
        line(free_format("Restarted from output", sd::restart_snapshot, " on ", sd::nproc, "process elements."));
        line(free_format("nprocx, nprocy, nprocz = ", sd::nprocx, sd::nprocy, sd::nprocz));
        for (const std::string& note : setup::restart_notes) line(note);
        for (const std::string& note : setup::start_notes) line(note);
        return;
    }
    line(free_format("nprocx, nprocy, nprocz = ", sd::nprocx, sd::nprocy, sd::nprocz));
    line(free_format("nx, ny, nz = ", sd::nx, sd::ny, sd::nz));
    line(free_format());
    line(free_format("length_x = ", sd::length_x));
    line(free_format("length_y = ", sd::length_y));
    line(free_format("length_z = ", sd::length_z));
    line(free_format());
    line(free_format("x boundary condition = ", sd::xbc_right));
    line(free_format("y boundary condition = ", sd::ybc_up));
    line(free_format("z boundary condition = ", sd::zbc_back));
    line(free_format());
    line(free_format("linear viscosity coeff = ", sd::visc1));
    line(free_format("quadratic viscosity coeff = ", sd::visc2));
    line(free_format("background viscosity coeff = ", sd::visc3));
    line(free_format("eta0 = ", sd::eta0));
    line(free_format());
    line(free_format("Resistive MHD =", sd::resistivemhd));
    line(free_format("Partial Ionization = ", sd::partially_ionized));
    line(free_format("Newton Cooling = ", sd::newton_cooling));
    line(free_format());
    line(free_format("t_start, t_end = ", sd::time, sd::t_end));
    line(free_format("nsteps =", sd::nsteps));
    line(free_format());
    for (const std::string& note : setup::start_notes) line(note);
}

namespace {

// A run whose step shrinks a thousandfold must not look hung: the run log's
// progress lines go to the console too.
void log_and_show(const std::string& line)
{
    run_files::log_line(line);
    std::cout << line << std::endl;
}

}  // namespace

OutputDecision io_test(int step)
{
    OutputState& s = output_state;
    // A continuation keeps the schedule of the run it continues.
    if (step == 0 && !continuation::exact) s.t1 = sd::restart ? sd::time + sd::dt_snapshots : 0.0;
    OutputDecision d;
    d.print_arrays = sd::time >= s.t1;
    // One interval on from the old due time, not from `time`: after a long
    // step the following calls catch up one snapshot each.
    if (d.print_arrays) s.t1 += sd::dt_snapshots;
    d.last_call = sd::time >= sd::t_end || step == sd::nsteps;
    if (d.last_call) d.print_arrays = true;
    return d;
}

namespace {

// One record of the energy history. The reductions are issued in the same
// order on every process.
void energy_record()
{
    EnergyRecord record{};
    record.time = sd::time;
    record.max_curlb = reduce(largest(quor3d::cview(sd::curlb), {1, sd::nx, 1, sd::ny, 1, sd::nz}), MPI_MAX);
    energy_account(record.energy_b, record.energy_ke, record.energy_int);
    record.sum_visc_heating = reduce(sd::total_visc_heating, MPI_SUM);
    record.sum_ohmic_heating = reduce(sd::total_ohmic_heating, MPI_SUM);
    record.max_eta_perp = reduce(largest(quor3d::cview(sd::eta_perp), quor3d::whole(sd::eta_perp)), MPI_MAX);
    if (sd::rank == 0) run_files::write_energy_history(&record, sizeof record);
}

}  // namespace

void output_routines(const int& step)
{
    const std::int64_t run_step = continuation::first_step + step;  // the step of the whole run
    if (step == 0) {
        if (sd::rank == 0) {
            output_log();
            if (!sd::restart) {
                const std::int32_t header[2] = {8, 8};
                run_files::write_energy_history(header, sizeof header);
            }
        }
        output_state.output_file = sd::restart ? sd::restart_snapshot + 1 : 0;
    }

    const OutputDecision decision = io_test(step);
    output_state.written = -1;
    if (step > 0 || !continuation::exact) energy_record();

    if (decision.print_arrays) {
        const int number = output_state.output_file;
        const auto name = snapshot::snapshot_name(number);
        if (!name) {
            procgrid::end_run(strings::free_format("Cannot write snapshot number", number,
                                         "- snapshot file names hold four digits, 0000 to 9999"));
        }
        std::uint64_t fingerprint = 0;
        if (!snapshot::write_snapshot(number, &fingerprint))
            procgrid::end_run(strings::free_format("Could not write", *name));
        // Only now: the log lists the snapshots that stand whole.
        if (sd::rank == 0) {
            log_and_show(strings::free_format("output at nstep/time/sbsteps = ", run_step, sd::time, sd::peak_substeps));
            sd::peak_substeps = 0;
        }
        output_state.written = number;
        output_state.written_fingerprint = fingerprint;
        ++output_state.output_file;
    }

    if (decision.last_call && sd::rank == 0)
        log_and_show(strings::free_format("final nsteps / time =", run_step, sd::time));
}

void energy_correction()
{
    // Every element, ghost layers included, becomes the loss per unit mass;
    // a cell that gained kinetic energy gives none back.
    double* d = sd::delta_ke.data();
    const double* r = sd::rho.data();
    const double* v = sd::cv.data();
    const std::size_t count = sd::delta_ke.size();
    QUOR3D_SIMD
    for (std::size_t n = 0; n < count; ++n) {
        const double loss = -d[n];
        d[n] = (loss < 0.0 ? 0.0 : loss) / (r[n] * v[n]);
    }
    const quor3d::View3<double> energy = quor3d::view(sd::energy);
    const quor3d::View3<const double> heat = quor3d::cview(sd::delta_ke);
    quor3d::for_block({1, sd::nx, 1, sd::ny, 1, sd::nz},
                      [=](int i, int j, int k) { energy(i, j, k) = energy(i, j, k) + heat(i, j, k); });
    boundary::energy_bcs();
}

}  // namespace diagnostics
