#include "diagnostics.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "constants.hpp"
#include "procgrid.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "strings.hpp"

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

// The snapshot header: cell counts, precision word, time, node coordinates.
std::vector<unsigned char> snapshot_header()
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(sd::initialdisp));
    unsigned char* at = bytes.data();
    auto put = [&at](const void* value, std::size_t size) {
        std::memcpy(at, value, size);
        at += size;
    };
    const std::int32_t counts[4] = {sd::nx_global, sd::ny_global, sd::nz_global, 8};
    put(counts, sizeof counts);
    put(&sd::time, sizeof(double));
    put(&sd::xb_global(0), sizeof(double) * (sd::nx_global + 1));
    put(&sd::yb_global(0), sizeof(double) * (sd::ny_global + 1));
    put(&sd::zb_global(0), sizeof(double) * (sd::nz_global + 1));
    return bytes;
}

// The part of this process's node block 0..n that it writes. Two
// neighbouring blocks share a plane; only the lower one writes it (its value
// is the one the halo exchange gives both), so every node of the file has a
// single writer: overlapping writes of one collective call have no defined
// result in MPI's default mode, and in practice they corrupted whole blocks.
struct Section {
    int lower[3];
    int upper[3];
    int count() const { return (upper[0] - lower[0] + 1) * (upper[1] - lower[1] + 1) * (upper[2] - lower[2] + 1); }
};

Section own_section()
{
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    return {{c[0] == 0 ? 0 : 1, c[1] == 0 ? 0 : 1, c[2] == 0 ? 0 : 1}, {sd::nx, sd::ny, sd::nz}};
}

// File type of `section` in the global node array, x fastest.
MPI_Datatype section_type(const Section& section)
{
    const int sizes[3] = {sd::nx_global + 1, sd::ny_global + 1, sd::nz_global + 1};
    const int n[3] = {sd::nx, sd::ny, sd::nz};
    const int c[3] = {sd::coordinates[2], sd::coordinates[1], sd::coordinates[0]};
    int subsizes[3], starts[3];
    for (int d = 0; d < 3; ++d) {
        subsizes[d] = section.upper[d] - section.lower[d] + 1;
        starts[d] = n[d] * c[d] + section.lower[d];
    }
    MPI_Datatype type;
    MPI_Type_create_subarray(3, sizes, subsizes, starts, MPI_ORDER_FORTRAN, sd::mpireal, &type);
    MPI_Type_commit(&type);
    return type;
}

void copy_section(const quor3d::Array3& source, quor3d::Array3& block)
{
    const int x0 = block.lower(0), length = block.extent(0);
    for (int iz = block.lower(2); iz <= block.upper(2); ++iz)
        for (int iy = block.lower(1); iy <= block.upper(1); ++iy) {
            const double* s = &source(x0, iy, iz);
            double* b = &block(x0, iy, iz);
            for (int i = 0; i < length; ++i) b[i] = s[i];
        }
}

void temperature_section(quor3d::Array3& block)
{
    const double f = sd::ion_mass * (sd::gamma - 1.0);
    const double ip = sd::ionise_pot;
    const int x0 = block.lower(0), length = block.extent(0);
    for (int iz = block.lower(2); iz <= block.upper(2); ++iz)
        for (int iy = block.lower(1); iy <= block.upper(1); ++iy) {
            const double* e = &sd::energy(x0, iy, iz);
            const double* xi = &sd::xi_n(x0, iy, iz);
            double* b = &block(x0, iy, iz);
            for (int i = 0; i < length; ++i) b[i] = (e[i] - (1.0 - xi[i]) * ip) * f / (2.0 - xi[i]);
        }
}

}  // namespace

[[noreturn]] void end_run(const std::string& line)
{
    if (sd::rank == 0) {
        std::cout << line << std::endl;
        procgrid::abort_job();
    }
    MPI_Barrier(sd::comm);
    procgrid::abort_job();
}

bool wrote(int result, const MPI_Status& status, int expected)
{
    if (result != MPI_SUCCESS) return false;
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    return count == expected;
}

std::optional<std::string> snapshot_name(int number)
{
    if (number < 0 || number > max_snapshot_number) return std::nullopt;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return sd::data_dir + "/" + digits + ".qqqd";
}

bool write_snapshot(int number)
{
    const std::string name = snapshot_name(number).value();
    int ok = 1;

    // Without the deletion a shorter new snapshot would keep the old file's tail.
    if (sd::rank == 0) {
        sd::errcode = MPI_File_delete(name.c_str(), MPI_INFO_NULL);  // fails harmlessly when absent
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(name, ec))) ok = 0;
    }
    sd::errcode = MPI_Barrier(sd::comm);

    MPI_File file;
    const int opened =
        MPI_File_open(sd::comm, name.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL, &file) == MPI_SUCCESS;
    int opened_everywhere = 0;
    sd::errcode = MPI_Allreduce(&opened, &opened_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!opened_everywhere) {
        if (opened) sd::errcode = MPI_File_close(&file);
        return false;
    }

    // The header lies below initialdisp and the blocks above it, so process
    // 0's header write needs no ordering against the collective writes.
    if (sd::rank == 0) {
        const auto header = snapshot_header();
        const int size = static_cast<int>(header.size());
        sd::errcode = MPI_File_write_at(file, 0, header.data(), size, MPI_BYTE, &sd::status);
        if (!wrote(sd::errcode, sd::status, size)) ok = 0;
    }

    const Section section = own_section();
    MPI_Datatype filetype = section_type(section);
    sd::errcode = MPI_File_set_view(file, sd::initialdisp, sd::mpireal, filetype, "native", MPI_INFO_NULL);
    if (sd::errcode != MPI_SUCCESS) ok = 0;

    quor3d::Array3 block("snapshot block", {section.lower[0], section.lower[1], section.lower[2]},
                         {section.upper[0], section.upper[1], section.upper[2]});
    const int count = section.count();
    const quor3d::Array3* sources[11] = {&sd::rho, nullptr, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz,
                                         &sd::parallel_current, &sd::perp_current, &sd::eta_perp};
    // Every process takes part in all eleven writes even after a failure of
    // its own: the others are waiting in the same collective calls.
    for (const quor3d::Array3* source : sources) {
        if (source == nullptr)
            temperature_section(block);
        else
            copy_section(*source, block);
        sd::errcode = MPI_File_write_all(file, block.data(), count, sd::mpireal, &sd::status);
        if (!wrote(sd::errcode, sd::status, count * static_cast<int>(sizeof(double)))) ok = 0;
    }

    sd::errcode = MPI_File_close(&file);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    MPI_Type_free(&filetype);

    int ok_everywhere = 0;
    sd::errcode = MPI_Allreduce(&ok, &ok_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    return ok_everywhere != 0;
}

void set_dt()
{
    double dt_loc = huge_real;
    double dtr_loc = huge_real;
    const double gamma = sd::gamma;
    const double gm1 = sd::gamma - 1.0;
    const double ip = sd::ionise_pot;
    const double visc = 1.0 + sd::visc1;
    const double* dx = &sd::dxb(0);

    // Both lower ghost layers and the first upper one take part.
    for (int iz = -1; iz <= sd::nz + 1; ++iz) {
        const double dz = sd::dzb(iz);
        for (int iy = -1; iy <= sd::ny + 1; ++iy) {
            const double dy = sd::dyb(iy);
            const double* r = &sd::rho(0, iy, iz);
            const double* e = &sd::energy(0, iy, iz);
            const double* xi = &sd::xi_n(0, iy, iz);
            const double* pv = &sd::p_visc(0, iy, iz);
            const double* bxr = &sd::bx(0, iy, iz);
            const double* byr = &sd::by(0, iy, iz);
            const double* bzr = &sd::bz(0, iy, iz);
            const double* vxr = &sd::vx(0, iy, iz);
            const double* vyr = &sd::vy(0, iy, iz);
            const double* vym = &sd::vy(0, iy - 1, iz);
            const double* vzr = &sd::vz(0, iy, iz);
            const double* vzm = &sd::vz(0, iy, iz - 1);
            const double* et = &sd::eta(0, iy, iz);
            const double* ep = &sd::eta_perp(0, iy, iz);
            for (int ix = -1; ix <= sd::nx + 1; ++ix) {
                const double rho_c = std::max(r[ix], tiny_guard);
                const double p = gm1 * r[ix] * (e[ix] - (1.0 - xi[ix]) * ip);
                const double cf2 = (gamma * p + bxr[ix] * bxr[ix] + byr[ix] * byr[ix] + bzr[ix] * bzr[ix]) / rho_c;
                const double w = (std::sqrt(cf2) + 2.0 * std::sqrt(pv[ix] / rho_c)) * visc;
                const double wave = std::min({dx[ix] / (std::abs(vxr[ix]) + w), dy / (std::abs(vyr[ix]) + w),
                                              dz / (std::abs(vzr[ix]) + w)});
                const double s = std::abs(vxr[ix] - vxr[ix - 1]) / dx[ix] + std::abs(vyr[ix] - vym[ix]) / dy +
                                 std::abs(vzr[ix] - vzm[ix]) / dz;
                dt_loc = std::min({dt_loc, wave, 1.0 / std::max(s, tiny_guard)});
                const double eta = std::max({et[ix], ep[ix], tiny_guard});
                dtr_loc = std::min({dtr_loc, 0.2 * dx[ix] * dx[ix] / eta, 0.2 * dy * dy / eta, 0.2 * dz * dz / eta});
            }
        }
    }

    sd::dt = reduce(dt_loc, MPI_MIN) * sd::dt_multiplier;
    sd::dtr = reduce(dtr_loc, MPI_MIN) * sd::dt_multiplier;
}

void energy_account(double& energy_b, double& energy_ke, double& energy_int)
{
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;

    // Each face enters with a quarter of its square from each cell beside
    // it, so the blocks' sums add up to the domain's.
    double eb = 0.0, eint = 0.0;
    for (int iz = 1; iz <= nz; ++iz)
        for (int iy = 1; iy <= ny; ++iy) {
            const double* bxr = &sd::bx(0, iy, iz);
            const double* byr = &sd::by(0, iy, iz);
            const double* bym = &sd::by(0, iy - 1, iz);
            const double* bzr = &sd::bz(0, iy, iz);
            const double* bzm = &sd::bz(0, iy, iz - 1);
            const double* c = &sd::cv(0, iy, iz);
            const double* r = &sd::rho(0, iy, iz);
            const double* e = &sd::energy(0, iy, iz);
            for (int ix = 1; ix <= nx; ++ix) {
                const double w2 = (bxr[ix] * bxr[ix] + bxr[ix - 1] * bxr[ix - 1]) * 0.5;
                const double w3 = (byr[ix] * byr[ix] + bym[ix] * bym[ix]) * 0.5;
                const double w4 = (bzr[ix] * bzr[ix] + bzm[ix] * bzm[ix]) * 0.5;
                const double w1 = (w2 + w3 + w4) * 0.5;
                eb += w1 * c[ix];
                eint += e[ix] * r[ix] * c[ix];
            }
        }

    // Nodes on the block's faces are shared with the neighbouring blocks
    // (or lie on the domain's boundary): a face node counts one half, an
    // edge node a quarter, a corner node an eighth.
    std::vector<double> wx(nx + 1, 1.0);
    wx[0] *= 0.5;
    wx[nx] *= 0.5;
    double eke = 0.0;
    for (int iz = 0; iz <= nz; ++iz) {
        const double wz = (iz == 0 || iz == nz) ? 0.5 : 1.0;
        for (int iy = 0; iy <= ny; ++iy) {
            const double wyz = ((iy == 0 || iy == ny) ? 0.5 : 1.0) * wz;
            const double* c00 = &sd::cv(0, iy, iz);
            const double* c10 = &sd::cv(0, iy + 1, iz);
            const double* c01 = &sd::cv(0, iy, iz + 1);
            const double* c11 = &sd::cv(0, iy + 1, iz + 1);
            const double* r00 = &sd::rho(0, iy, iz);
            const double* r10 = &sd::rho(0, iy + 1, iz);
            const double* r01 = &sd::rho(0, iy, iz + 1);
            const double* r11 = &sd::rho(0, iy + 1, iz + 1);
            const double* u = &sd::vx(0, iy, iz);
            const double* v = &sd::vy(0, iy, iz);
            const double* w = &sd::vz(0, iy, iz);
            for (int ix = 0; ix <= nx; ++ix) {
                const int i = ix, ip = ix + 1;
                const double sc = c00[i] + c00[ip] + c10[i] + c10[ip] + c01[i] + c01[ip] + c11[i] + c11[ip];
                const double sm = r00[i] * c00[i] + r00[ip] * c00[ip] + r10[i] * c10[i] + r10[ip] * c10[ip] +
                                  r01[i] * c01[i] + r01[ip] * c01[ip] + r11[i] * c11[i] + r11[ip] * c11[ip];
                const double w1 = (u[ix] * u[ix] + v[ix] * v[ix] + w[ix] * w[ix]) * (sm / sc) * (sc * 0.125);
                eke += 0.5 * (w1 * wx[ix] * wyz);
            }
        }
    }

    energy_ke = reduce(eke, MPI_SUM);
    energy_b = reduce(eb, MPI_SUM);
    energy_int = reduce(eint, MPI_SUM);
}

void output_log()
{
    using strings::free_format;
    const auto line = [](const std::string& text) { setup::log_line(text); };
    if (sd::restart) {
        line(free_format("*********************"));
        line(free_format("Restarted from output", sd::restart_snapshot, " on ", sd::nproc, "process elements."));
        line(free_format("nprocx, nprocy, nprocz = ", sd::nprocx, sd::nprocy, sd::nprocz));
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
}

OutputDecision io_test(int step)
{
    OutputState& s = output_state;
    if (step == 0) s.t1 = sd::restart ? sd::time + sd::dt_snapshots : 0.0;
    OutputDecision d;
    d.print_arrays = sd::time >= s.t1;
    // One interval on from the old due time, not from `time`: after a long
    // step the following calls catch up one snapshot each.
    if (d.print_arrays) s.t1 += sd::dt_snapshots;
    d.last_call = sd::time >= sd::t_end || step == sd::nsteps;
    if (d.last_call) d.print_arrays = true;
    return d;
}

void output_routines(const int& step)
{
    if (step == 0) {
        if (sd::rank == 0) {
            output_log();
            if (!sd::restart) {
                const std::int32_t header[2] = {8, 8};
                setup::write_energy_history(header, sizeof header);
            }
        }
        output_state.output_file = sd::restart ? sd::restart_snapshot + 1 : 0;
    }

    const OutputDecision decision = io_test(step);

    // The reductions are issued in the same order on every process.
    EnergyRecord record{};
    record.time = sd::time;
    double local_curlb = -huge_real;
    for (int iz = 1; iz <= sd::nz; ++iz)
        for (int iy = 1; iy <= sd::ny; ++iy) {
            const double* c = &sd::curlb(0, iy, iz);
            for (int ix = 1; ix <= sd::nx; ++ix) local_curlb = std::max(local_curlb, c[ix]);
        }
    record.max_curlb = reduce(local_curlb, MPI_MAX);
    energy_account(record.energy_b, record.energy_ke, record.energy_int);
    record.sum_visc_heating = reduce(sd::total_visc_heating, MPI_SUM);
    record.sum_ohmic_heating = reduce(sd::total_ohmic_heating, MPI_SUM);
    const double* eta_perp = sd::eta_perp.data();
    record.max_eta_perp = reduce(*std::max_element(eta_perp, eta_perp + sd::eta_perp.size()), MPI_MAX);

    if (sd::rank == 0) setup::write_energy_history(&record, sizeof record);

    if (decision.print_arrays) {
        const int number = output_state.output_file;
        const auto name = snapshot_name(number);
        if (!name) {
            end_run(strings::free_format("Cannot write snapshot number", number,
                                         "- snapshot file names hold four digits, 0000 to 9999"));
        }
        if (sd::rank == 0) {
            setup::log_line(strings::free_format("output at nstep/time/sbsteps = ", step, sd::time, sd::peak_substeps));
            sd::peak_substeps = 0;
        }
        if (!write_snapshot(number)) end_run(strings::free_format("Could not write", *name));
        ++output_state.output_file;
    }

    if (decision.last_call && sd::rank == 0) {
        setup::log_line(strings::free_format("final nsteps / time =", step, sd::time));
    }
}

void energy_correction() {}

}  // namespace diagnostics
