#include "diagnostics.hpp"

#include <mpi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "constants.hpp"
#include "equation_of_state.hpp"
#include "job_stop.hpp"
#include "procgrid.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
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

quor3d::Range3 range_of(const quor3d::Array3& a)
{
    return {a.lower(0), a.upper(0), a.lower(1), a.upper(1), a.lower(2), a.upper(2)};
}

void copy_section(const quor3d::Array3& source, quor3d::Array3& block)
{
    const quor3d::View3<const double> s = quor3d::cview(source);
    const quor3d::View3<double> b = quor3d::view(block);
    quor3d::for_block(range_of(block), [=](int i, int j, int k) { b(i, j, k) = s(i, j, k); });
}

void temperature_section(quor3d::Array3& block)
{
    const double f = sd::ion_mass * (sd::gamma - 1.0);
    const double ip = sd::ionise_pot;
    const quor3d::View3<const double> e = quor3d::cview(sd::energy), xi = quor3d::cview(sd::xi_n);
    const quor3d::View3<double> b = quor3d::view(block);
    quor3d::for_block(range_of(block), [=](int i, int j, int k) {
        b(i, j, k) = eos::temperature(f, e(i, j, k), xi(i, j, k), ip);
    });
}


}  // namespace


bool wrote(int result, const MPI_Status& status, MPI_Datatype type, int expected)
{
    if (result != MPI_SUCCESS) return false;
    int count = 0;
    MPI_Get_count(&status, type, &count);
    return count == expected;
}

std::optional<std::string> snapshot_name(int number)
{
    if (number < 0 || number > max_snapshot_number) return std::nullopt;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return sd::data_dir + "/" + digits + ".qqqd";
}

std::vector<unsigned char> grid_header(int first_node)
{
    const int counts3[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    std::vector<unsigned char> bytes(24 + 8 * static_cast<std::size_t>(counts3[0] + counts3[1] + counts3[2] +
                                                                       3 * (1 - first_node)));
    unsigned char* at = bytes.data();
    auto put = [&at](const void* value, std::size_t size) {
        std::memcpy(at, value, size);
        at += size;
    };
    const std::int32_t counts[4] = {sd::nx_global, sd::ny_global, sd::nz_global, 8};
    put(counts, sizeof counts);
    put(&sd::time, sizeof(double));
    const quor3d::Array1* nodes[3] = {&sd::xb_global, &sd::yb_global, &sd::zb_global};
    for (int d = 0; d < 3; ++d)
        put(&(*nodes[d])(first_node), sizeof(double) * static_cast<std::size_t>(counts3[d] + 1 - first_node));
    return bytes;
}

std::string partial_name(const std::string& name) { return name + ".part"; }

bool open_new_file(const std::string& name, MPI_File& file, int& ok)
{
    // The file is written under its partial name and renamed when whole, so
    // a cut-short write never stands under the final name. A partial file
    // left by a killed run goes first: a shorter new file would keep its tail.
    const std::string partial = partial_name(name);
    if (sd::rank == 0) {
        sd::errcode = MPI_File_delete(partial.c_str(), MPI_INFO_NULL);  // fails harmlessly when absent
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(partial, ec))) ok = 0;
    }
    sd::errcode = MPI_Barrier(sd::comm);

    const int opened = MPI_File_open(sd::comm, partial.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL,
                                     &file) == MPI_SUCCESS;
    int opened_everywhere = 0;
    sd::errcode = MPI_Allreduce(&opened, &opened_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!opened_everywhere) {
        if (opened) sd::errcode = MPI_File_close(&file);
        if (sd::rank == 0) {
            std::error_code ec;
            std::filesystem::remove(partial, ec);
        }
        sd::errcode = MPI_Barrier(sd::comm);
    }
    return opened_everywhere != 0;
}

void write_header(MPI_File file, const std::vector<unsigned char>& header, int& ok)
{
    if (sd::rank != 0) return;
    const int size = static_cast<int>(header.size());
    sd::errcode = MPI_File_write_at(file, 0, header.data(), size, MPI_BYTE, &sd::status);
    if (!wrote(sd::errcode, sd::status, MPI_BYTE, size)) ok = 0;
}

void write_own_block(MPI_File file, const double* data, int count, int& ok)
{
    // Independent, not collective: Open MPI 4.1's collective aggregation was
    // seen to lose or garble other processes' cells whenever it used more
    // than one aggregator (8 processes with 2^3 cells each); each process
    // moving only its own bytes through the view cannot do that.
    sd::errcode = MPI_File_write(file, data, count, sd::mpireal, &sd::status);
    if (!wrote(sd::errcode, sd::status, sd::mpireal, count)) ok = 0;
}

namespace {

// Makes a rename in `dir` durable; where the system cannot, the rename
// stands all the same.
void sync_directory(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool close_new_file(const std::string& name, MPI_File& file, int ok)
{
    sd::errcode = MPI_File_sync(file);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    sd::errcode = MPI_File_close(&file);
    if (sd::errcode != MPI_SUCCESS) ok = 0;
    int ok_everywhere = 0;
    sd::errcode = MPI_Allreduce(&ok, &ok_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (sd::rank == 0) {
        const std::string partial = partial_name(name);
        std::error_code ec;
        if (ok_everywhere) {
            // Replaces an earlier file of the name in one step.
            std::filesystem::rename(partial, name, ec);
            if (ec)
                ok_everywhere = 0;
            else
                sync_directory(std::filesystem::path(name).parent_path());
        }
        if (!ok_everywhere) std::filesystem::remove(partial, ec);
    }
    sd::errcode = MPI_Bcast(&ok_everywhere, 1, MPI_INT, 0, sd::comm);
    return ok_everywhere != 0;
}

bool write_snapshot(int number)
{
    const std::string name = snapshot_name(number).value();
    int ok = 1;
    MPI_File file;
    if (!open_new_file(name, file, ok)) return false;

    // The header lies below initialdisp and the blocks above it, so process
    // 0's header write needs no ordering against the block writes.
    write_header(file, grid_header(0), ok);  // nodes 0..n

    const Section section = own_section();
    MPI_Datatype filetype = section_type(section);
    sd::errcode = MPI_File_set_view(file, sd::initialdisp, sd::mpireal, filetype, "native", MPI_INFO_NULL);
    if (sd::errcode != MPI_SUCCESS) ok = 0;

    quor3d::Array3 block;
    procgrid::allocate(block, "snapshot block", {section.lower[0], section.lower[1], section.lower[2]},
                       {section.upper[0], section.upper[1], section.upper[2]});
    const quor3d::Array3* sources[11] = {&sd::rho, nullptr, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz,
                                         &sd::parallel_current, &sd::perp_current, &sd::eta_perp};
    for (const quor3d::Array3* source : sources) {
        if (source == nullptr)
            temperature_section(block);
        else
            copy_section(*source, block);
        write_own_block(file, block.data(), section.count(), ok);
    }

    const bool complete = close_new_file(name, file, ok);
    MPI_Type_free(&filetype);
    return complete;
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
    const auto line = [](const std::string& text) { setup::log_line(text); };
    if (sd::restart) {
        line(free_format("*********************"));
        line(free_format("Restarted from output", sd::restart_snapshot, " on ", sd::nproc, "process elements."));
        line(free_format("nprocx, nprocy, nprocz = ", sd::nprocx, sd::nprocy, sd::nprocz));
        for (const std::string& note : setup::restart_notes) line(note);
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

namespace {

// A run whose step shrinks a thousandfold must not look hung: the run log's
// progress lines go to the console too.
void log_and_show(const std::string& line)
{
    setup::log_line(line);
    std::cout << line << std::endl;
}

}  // namespace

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
    record.max_curlb = reduce(largest(quor3d::cview(sd::curlb), {1, sd::nx, 1, sd::ny, 1, sd::nz}), MPI_MAX);
    energy_account(record.energy_b, record.energy_ke, record.energy_int);
    record.sum_visc_heating = reduce(sd::total_visc_heating, MPI_SUM);
    record.sum_ohmic_heating = reduce(sd::total_ohmic_heating, MPI_SUM);
    record.max_eta_perp = reduce(largest(quor3d::cview(sd::eta_perp), range_of(sd::eta_perp)), MPI_MAX);

    if (sd::rank == 0) setup::write_energy_history(&record, sizeof record);

    if (decision.print_arrays) {
        const int number = output_state.output_file;
        const auto name = snapshot_name(number);
        if (!name) {
            job_stop::end_run(strings::free_format("Cannot write snapshot number", number,
                                         "- snapshot file names hold four digits, 0000 to 9999"));
        }
        if (sd::rank == 0) {
            log_and_show(strings::free_format("output at nstep/time/sbsteps = ", step, sd::time, sd::peak_substeps));
            sd::peak_substeps = 0;
        }
        if (!write_snapshot(number)) job_stop::end_run(strings::free_format("Could not write", *name));
        ++output_state.output_file;
    }

    if (decision.last_call && sd::rank == 0)
        log_and_show(strings::free_format("final nsteps / time =", step, sd::time));
}

}  // namespace diagnostics
