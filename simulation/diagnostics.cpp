#include "diagnostics.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "constants.hpp"
#include "job_stop.hpp"
#include "run_files.hpp"
#include "shared_data.hpp"
#include "snapshot.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace diagnostics {
namespace {

using constants::huge_real;

double reduce(double local, MPI_Op op)
{
    double global = 0.0;
    sd::errcode = MPI_Allreduce(&local, &global, 1, sd::mpireal, op, sd::comm);
    return global;
}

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
        for (const std::string& note : run_files::restart_notes) line(note);
        for (const std::string& note : run_files::start_notes) line(note);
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
    for (const std::string& note : run_files::start_notes) line(note);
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
    if (step == 0 && !sd::exact_continuation) s.t1 = sd::restart ? sd::time + sd::dt_snapshots : 0.0;
    OutputDecision d;
    // A continuation starts where the run it continues ended a step, whose
    // snapshot that run has decided on: one still due then falls due after
    // the next step, as it did there.
    d.print_arrays = sd::time >= s.t1 && (step > 0 || !sd::exact_continuation);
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
    const std::int64_t run_step = sd::first_step + step;  // the step of the whole run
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
    if (step > 0 || !sd::exact_continuation) energy_record();

    if (decision.print_arrays) {
        const int number = output_state.output_file;
        const auto name = snapshot::snapshot_name(number);
        if (!name) {
            job_stop::end_run(strings::free_format("Cannot write snapshot number", number,
                                         "- snapshot file names hold four digits, 0000 to 9999"));
        }
        std::uint64_t fingerprint = 0;
        if (!snapshot::write_snapshot(number, &fingerprint, true))
            job_stop::end_run(strings::free_format("Could not write", *name));
        if (sd::rank == 0) {
            output_state.pending.push_back(
                strings::free_format("output at nstep/time/sbsteps = ", run_step, sd::time, sd::peak_substeps));
            sd::peak_substeps = 0;
        }
        output_state.written = number;
        output_state.written_fingerprint = fingerprint;
        ++output_state.output_file;
    }

    if (decision.last_call && sd::rank == 0)
        output_state.pending.push_back(strings::free_format("final nsteps / time =", run_step, sd::time));
}

void log_pending()
{
    for (const std::string& line : output_state.pending) log_and_show(line);
    output_state.pending.clear();
}

}  // namespace diagnostics
