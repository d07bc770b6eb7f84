#include "setup.hpp"

#include <mpi.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "constants.hpp"
#include "diagnostics.hpp"
#include "job_stop.hpp"
#include "procgrid.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "view.hpp"

namespace setup {
namespace {

using quor3d::Array1;

// Stretched cell widths, one per global node; they live only during grid().
Array1 dxnew, dynew, dznew;

// What differs between the three axes of the grid.
struct Axis {
    int n_global, n, coordinate, processes;
    double start, end;
    bool stretched;
    Array1 &b_global, &b, &c, &db, &dc, &dnew;
    void (*stretch)();
};

// tanh stretching about coordinate 0: cells about d wide well inside the
// centre distance, (1 + 2a)·d wide well outside it.
void stretch_axis(Array1& b_global, Array1& widths, int n_global, double length, double centre, double target,
                  double start)
{
    const double d = length / n_global;
    const double w = length / 10.0;
    const double a = ((target - length) / (length - centre)) * 0.5;
    for (int i = 1; i <= n_global; ++i) widths(i) = (std::tanh((std::abs(b_global(i)) - centre) / w) + 1.0) * (a * d) + d;
    b_global(0) = start;
    for (int i = 1; i <= n_global; ++i) b_global(i) = b_global(i - 1) + widths(i);
}

void build_axis(const Axis& axis)
{
    const int ng = axis.n_global;
    Array1& bg = axis.b_global;
    // The step goes through single precision first, as in the snapshot
    // history of this code; exact for counts up to 2^24.
    const double d0 = 1.0 / static_cast<double>(static_cast<float>(ng));
    for (int i = -2; i <= ng + 2; ++i) bg(i) = i * d0;
    for (int i = -2; i <= ng + 2; ++i) bg(i) = bg(i) * (axis.end - axis.start) + axis.start;
    if (axis.stretched) axis.stretch();

    bg(ng + 1) = 2.0 * bg(ng) - bg(ng - 1);
    bg(ng + 2) = 2.0 * bg(ng + 1) - bg(ng);
    bg(-1) = 2.0 * bg(0) - bg(1);
    bg(-2) = 2.0 * bg(-1) - bg(0);

    const int n = axis.n;
    const int s = n * axis.coordinate;
    for (int i = -2; i <= n + 2; ++i) axis.b(i) = bg(s + i);
    for (int i = -1; i <= n + 2; ++i) axis.c(i) = (axis.b(i) + axis.b(i - 1)) * 0.5;
    for (int i = -1; i <= n + 1; ++i) axis.dc(i) = axis.c(i + 1) - axis.c(i);
    if (axis.coordinate == axis.processes - 1)
        axis.dc(n + 2) = axis.dc(n + 1);
    else
        axis.dc(n + 2) = (axis.b(n + 2) + bg(s + n + 3)) * 0.5 - axis.c(n + 2);
    for (int i = -1; i <= n + 2; ++i) axis.db(i) = axis.b(i) - axis.b(i - 1);
}

double local_min(const Array1& widths, int n)
{
    double m = constants::huge_real;
    for (int i = 1; i <= n; ++i) m = std::min(m, widths(i));
    return m;
}

void report_write_failure(const std::string& name)
{
    std::cout << " Could not write " << name << std::endl;
    job_stop::abort_job();
}

void open_or_stop(std::ofstream& file, const std::string& name, bool binary)
{
    std::ios::openmode mode = std::ios::out;
    if (binary) mode |= std::ios::binary;
    if (sd::restart) {
        // A restart continues the earlier run's files: they must exist.
        std::ifstream existing(name);
        if (!existing.is_open()) {
            std::cout << " Cannot open " << name << " to continue it: no such file" << std::endl;
            job_stop::abort_job();
        }
        mode |= std::ios::app;
    } else {
        mode |= std::ios::trunc;
    }
    file.open(name, mode);
    if (!file.is_open()) {
        std::cout << " Cannot open " << name << std::endl;
        job_stop::abort_job();
    }
}

}  // namespace

void minimal_init()
{
    sd::nprocx = sd::nprocy = sd::nprocz = 0;
    sd::length_x = sd::length_y = sd::length_z = 1.0;
}

void after_control()
{
    if (!sd::restart) sd::restart_snapshot = 0;
    initialise_arrays();
    sd::include_neutrals = sd::include_neutrals || sd::partially_ionized;
}

void initialise_arrays()
{
    sd::curlb.fill(0.0);
    sd::p_visc.fill(0.0);
    sd::eta.fill(0.0);
    sd::eta_perp.fill(0.0);
    sd::grav.fill(1.0);
    sd::xi_n.fill(0.0);
    sd::ion_mass = 2.0;
    sd::ionise_pot = 0.0;
}

std::string run_log_name() { return sd::data_dir + "/quor3d.dat"; }
std::string energy_history_name() { return sd::data_dir + "/en.dat"; }
std::string lock_name() { return sd::data_dir + "/quor3d.lock"; }

bool hold_data_dir()
{
    // The descriptor stays open for the process's life: closing it would
    // drop the lock. A second call (tests read several decks) lets go of
    // the first directory.
    static int held = -1;
    if (held >= 0) ::close(held);
    held = -1;
    std::error_code ec;
    std::filesystem::create_directory(sd::data_dir, ec);  // the move into it reports a failure
    const std::string name = lock_name();
    const auto cannot_lock = [&](int error) {
        std::string reason = "(";
        reason.append(std::strerror(error)).append("):");
        strings::write_line(std::cout, "Cannot lock the data directory", sd::data_dir, reason,
                            "going on without a guard against a second run in it");
        return true;
    };
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return cannot_lock(errno);
    // A POSIX record lock, not flock: it also works on network file systems.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
        held = fd;
        return true;
    }
    const int error = errno;
    ::close(fd);
    if (error == EACCES || error == EAGAIN) {
        strings::write_line(std::cout, "Cannot start: the data directory", sd::data_dir,
                            "is in use by another run, which holds", name);
        return false;
    }
    return cannot_lock(error);
}

void open_files()
{
    if (sd::rank != 0) return;
    open_or_stop(run_log, run_log_name(), false);
    open_or_stop(energy_history, energy_history_name(), true);
}

void close_files()
{
    if (sd::rank != 0) return;
    run_log.close();
    if (run_log.fail()) report_write_failure(run_log_name());
    energy_history.close();
    if (energy_history.fail()) report_write_failure(energy_history_name());
}

void note_restart(const std::string& line)
{
    if (sd::rank != 0) return;
    restart_notes.push_back(line);
    std::cout << line << std::endl;
}

void continue_energy_history()
{
    // 0: continued, 1: no header
    int verdict = 0;
    const std::string name = energy_history_name();
    if (sd::rank == 0) {
        namespace fs = std::filesystem;
        constexpr std::uintmax_t header_bytes = 8, record_bytes = 64;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(name, ec);
        std::ifstream in(name, std::ios::binary);
        std::int32_t header[2] = {0, 0};
        in.read(reinterpret_cast<char*>(header), sizeof header);
        if (ec || !in || header[0] != 8 || header[1] != 8) {
            verdict = 1;
        } else {
            // Records after the restart time belong to a run that is being
            // abandoned; a torn last record would shift every later one.
            std::uintmax_t kept = 0;
            char record[record_bytes];
            while (header_bytes + (kept + 1) * record_bytes <= size && in.read(record, record_bytes)) {
                double time = 0.0;
                std::memcpy(&time, record, sizeof time);
                if (!(time <= sd::time)) break;
                ++kept;
            }
            in.close();
            const std::uintmax_t keep = header_bytes + kept * record_bytes;
            const std::uintmax_t dropped_bytes = size - keep;
            if (dropped_bytes > 0) {
                energy_history.close();
                fs::resize_file(name, keep, ec);
                if (ec) report_write_failure(name);
                open_or_stop(energy_history, name, true);
            }
            note_restart(strings::free_format("Energy history", name + ":", "kept", kept,
                                              "records up to the restart time", strings::item(sd::time) + ",",
                                              "dropped", dropped_bytes / record_bytes, "records and", dropped_bytes,
                                              "bytes"));
        }
    }
    sd::errcode = MPI_Bcast(&verdict, 1, MPI_INT, 0, sd::comm);
    if (verdict != 0) {
        stop_start_up("Error: the energy history does not start with its header.",
                      strings::free_format("Cannot continue", name + ":",
                                           "it does not start with the energy history's header"));
    }
}

void log_line(const std::string& line)
{
    run_log << line << '\n';
    run_log.flush();
    if (!run_log) report_write_failure(run_log_name());
}

void write_energy_history(const void* bytes, std::size_t count)
{
    energy_history.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    energy_history.flush();
    if (!energy_history) report_write_failure(energy_history_name());
}

void stretch_x() { stretch_axis(sd::xb_global, dxnew, sd::nx_global, sd::length_x, 0.5 * sd::length_x, 200.0, sd::x_start); }
void stretch_y() { stretch_axis(sd::yb_global, dynew, sd::ny_global, sd::length_y, 0.5 * sd::length_y, 150.0, sd::y_start); }
void stretch_z()
{
    stretch_axis(sd::zb_global, dznew, sd::nz_global, sd::length_z, 2.0 * sd::length_z / 3.0, 33.0, sd::z_start);
}

void grid()
{
    sd::xb_global.allocate("xb_global", {-2}, {sd::nx_global + 2});
    dxnew.allocate("dxnew", {-2}, {sd::nx_global + 2});
    sd::yb_global.allocate("yb_global", {-2}, {sd::ny_global + 2});
    dynew.allocate("dynew", {-2}, {sd::ny_global + 2});
    sd::zb_global.allocate("zb_global", {-2}, {sd::nz_global + 2});
    dznew.allocate("dznew", {-2}, {sd::nz_global + 2});

    build_axis({sd::nx_global, sd::nx, sd::coordinates[2], sd::nprocx, sd::x_start, sd::x_end, sd::x_stretch,
                sd::xb_global, sd::xb, sd::xc, sd::dxb, sd::dxc, dxnew,
                stretch_x});
    build_axis({sd::ny_global, sd::ny, sd::coordinates[1], sd::nprocy, sd::y_start, sd::y_end, sd::y_stretch,
                sd::yb_global, sd::yb, sd::yc, sd::dyb, sd::dyc, dynew,
                stretch_y});
    build_axis({sd::nz_global, sd::nz, sd::coordinates[0], sd::nprocz, sd::z_start, sd::z_end, sd::z_stretch,
                sd::zb_global, sd::zb, sd::zc, sd::dzb, sd::dzc, dznew,
                stretch_z});

    {
        const quor3d::View3<double> cv = quor3d::view(sd::cv);
        const quor3d::View1<const double> dxb = quor3d::cview(sd::dxb), dyb = quor3d::cview(sd::dyb),
                                          dzb = quor3d::cview(sd::dzb);
        quor3d::for_block(quor3d::whole(sd::cv),
                          [=](int ix, int iy, int iz) { cv(ix, iy, iz) = (dxb(ix) * dyb(iy)) * dzb(iz); });
    }

    double local[3] = {local_min(sd::dxb, sd::nx), local_min(sd::dyb, sd::ny), local_min(sd::dzb, sd::nz)};
    double global[3];
    for (int d = 0; d < 3; ++d) sd::errcode = MPI_Allreduce(&local[d], &global[d], 1, sd::mpireal, MPI_MIN, sd::comm);
    sd::min_grid_spacing = std::min({global[0], global[1], global[2]});

    dxnew.deallocate();
    dynew.deallocate();
    dznew.deallocate();
}

void stop_start_up(const std::string& log_message, const std::string& console_line)
{
    if (sd::rank == 0) {
        log_line(strings::free_format(log_message));
        std::cout << console_line << std::endl;
        close_files();
    }
    MPI_Finalize();
    job_stop::stop_process();
}

namespace {

// Ends a restart that cannot go on, closing the snapshot first.
[[noreturn]] void refuse_restart(MPI_File* file, const std::string& log_message, const std::string& console_line)
{
    if (file != nullptr) sd::errcode = MPI_File_close(file);
    stop_start_up(log_message, console_line);
}

// Every element of `a` outside the block 0..n of each axis takes the value
// of the nearest element inside it.
void extend_restored_block(quor3d::Array3& a)
{
    const quor3d::View3<double> v = quor3d::view(a);
    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    quor3d::for_block({a.lower(0), a.upper(0), a.lower(1), a.upper(1), a.lower(2), a.upper(2)},
                      [=](int i, int j, int k) {
                          v(i, j, k) = v(std::clamp(i, 0, nx), std::clamp(j, 0, ny), std::clamp(k, 0, nz));
                      });
}

// Lowest index of the part of the node block 0..n that this process alone
// holds along each axis: a plane shared with the block below belongs to it.
std::array<int, 3> own_lower()
{
    return {sd::coordinates[2] == 0 ? 0 : 1, sd::coordinates[1] == 0 ? 0 : 1, sd::coordinates[0] == 0 ? 0 : 1};
}

}  // namespace

void restart_data()
{
    const std::string dimensions_message = "Error: global dimensions do not match restart file.";
    const auto snapshot = diagnostics::snapshot_name(sd::restart_snapshot);
    if (!snapshot) {
        refuse_restart(nullptr, dimensions_message,
                       strings::free_format("Cannot restart: snapshot number", sd::restart_snapshot,
                                            "has no file name; snapshots are numbered 0000 to 9999"));
    }
    const std::string& name = *snapshot;
    restart_notes.clear();

    // A directory (or a device) under the snapshot's name would hang a
    // collective read, or pass for an empty grid.
    int not_regular = 0;
    if (sd::rank == 0) {
        std::error_code ec;
        const auto status = std::filesystem::status(name, ec);
        not_regular = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) ? 1 : 0;
    }
    sd::errcode = MPI_Bcast(&not_regular, 1, MPI_INT, 0, sd::comm);
    if (not_regular) {
        refuse_restart(nullptr, "Error: restart file is not a regular file.",
                       strings::free_format("Cannot restart:", name, "is not a regular file"));
    }

    MPI_File file;
    const int opened = MPI_File_open(sd::comm, name.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file) == MPI_SUCCESS;
    int opened_everywhere = 0;
    MPI_Allreduce(&opened, &opened_everywhere, 1, MPI_INT, MPI_MIN, sd::comm);
    if (!opened_everywhere) {
        refuse_restart(opened ? &file : nullptr, dimensions_message,
                       strings::free_format("Cannot restart:", name, "cannot be opened"));
    }

    MPI_Offset size = 0;
    sd::errcode = MPI_File_get_size(file, &size);
    constexpr MPI_Offset header_bytes = 24;
    if (size < header_bytes) {
        refuse_restart(&file, dimensions_message,
                       strings::free_format("Cannot restart:", name, "holds", size, "bytes, too few for a header"));
    }

    int counts[3] = {0, 0, 0};
    int precision = 0;
    sd::errcode = MPI_File_read_all(file, counts, 3, MPI_INT, &sd::status);
    sd::errcode = MPI_File_read_all(file, &precision, 1, MPI_INT, &sd::status);
    sd::errcode = MPI_File_read_all(file, &sd::time, 1, sd::mpireal, &sd::status);

    if (counts[0] != sd::nx_global || counts[1] != sd::ny_global || counts[2] != sd::nz_global) {
        refuse_restart(&file, dimensions_message,
                       strings::free_format("Cannot restart:", name, "holds", counts[0], "x", counts[1], "x", counts[2],
                                            "cells, the deck asks for", sd::nx_global, "x", sd::ny_global, "x",
                                            sd::nz_global));
    }
    if (precision != 8) {
        refuse_restart(&file, "Error precision of restart file doesn't match precision of code",
                       strings::free_format("Cannot restart:", name, "stores reals of", precision,
                                            "bytes, this code uses 8"));
    }
    // A time that is not a number never reaches t_end: the run would go on
    // writing energy records for ever.
    if (!std::isfinite(sd::time)) {
        refuse_restart(&file, "Error: restart file holds a time that is not a finite number.",
                       strings::free_format("Cannot restart:", name, "holds the time", sd::time));
    }
    // A truncated snapshot would leave whatever the buffer held in the
    // missing part of the fields.
    const MPI_Offset points = static_cast<MPI_Offset>(sd::nx_global + 1) * (sd::ny_global + 1) * (sd::nz_global + 1);
    const MPI_Offset expected = sd::initialdisp + 88 * points;
    if (size < expected) {
        refuse_restart(&file, "Error: restart file is shorter than its header says.",
                       strings::free_format("Cannot restart:", name, "holds", size, "bytes, its header says", expected));
    }

    sd::errcode = MPI_File_set_view(file, sd::initialdisp, sd::mpireal, sd::subtype, "native", MPI_INFO_NULL);

    const int nx = sd::nx, ny = sd::ny, nz = sd::nz;
    quor3d::Array3 block;
    procgrid::allocate(block, "restart block", {0, 0, 0}, {nx, ny, nz});
    const int count = (nx + 1) * (ny + 1) * (nz + 1);
    const quor3d::Range3 section{0, nx, 0, ny, 0, nz};
    auto read_into = [&](quor3d::Array3& field, double divisor) {
        sd::errcode = MPI_File_read_all(file, block.data(), count, sd::mpireal, &sd::status);
        const quor3d::View3<const double> b = quor3d::cview(block);
        const quor3d::View3<double> f = quor3d::view(field);
        quor3d::for_block(section, [=](int i, int j, int k) { f(i, j, k) = b(i, j, k) / divisor; });
    };
    // Values no state can hold, counted once per node of the file: a NaN
    // density or temperature would run on silently, a density at or below
    // zero would make every later pressure meaningless.
    const auto lo = own_lower();
    const quor3d::Range3 own{lo[0], nx, lo[1], ny, lo[2], nz};
    double unusable[2] = {0.0, 0.0};  // densities, temperatures
    auto count_unusable = [&](double& n, auto is_bad) {
        const quor3d::View3<const double> b = quor3d::cview(block);
        quor3d::for_block(own, [&](int i, int j, int k) { n += is_bad(b(i, j, k)) ? 1.0 : 0.0; });
    };
    read_into(sd::rho, 1.0);
    count_unusable(unusable[0], [](double r) { return !(r > 0.0) || !std::isfinite(r); });
    read_into(sd::energy, sd::gamma - 1.0);  // stored as the temperature (gamma - 1)·energy
    count_unusable(unusable[1], [](double t) { return !std::isfinite(t); });
    for (auto* field : {&sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz}) read_into(*field, 1.0);
    int field_here = 0;
    for (const auto* field : {&sd::bx, &sd::by, &sd::bz}) {
        const quor3d::View3<const double> b = quor3d::cview(*field);
        quor3d::for_block(section, [&](int i, int j, int k) { field_here |= b(i, j, k) != 0.0 ? 1 : 0; });
    }
    int field_anywhere = 0;
    sd::errcode = MPI_Allreduce(&field_here, &field_anywhere, 1, MPI_INT, MPI_MAX, sd::comm);
    restored_field = field_anywhere != 0;

    double unusable_everywhere[2] = {0.0, 0.0};
    sd::errcode = MPI_Allreduce(unusable, unusable_everywhere, 2, sd::mpireal, MPI_SUM, sd::comm);
    if (unusable_everywhere[0] > 0.0 || unusable_everywhere[1] > 0.0) {
        refuse_restart(&file, "Error: restart file holds densities or temperatures that no state can have.",
                       strings::free_format("Cannot restart:", name, "holds",
                                            static_cast<long long>(unusable_everywhere[0]),
                                            "densities that are not finite and positive and",
                                            static_cast<long long>(unusable_everywhere[1]),
                                            "temperatures that are not finite"));
    }

    sd::errcode = MPI_File_close(&file);
    block.deallocate();
    sd::errcode = MPI_Barrier(sd::comm);

    // Only the layers 0..n come back, yet the first step reads beyond them
    // where no boundary rule writes: on open faces (their far layer is the
    // far field of the open boundaries) and at the edges where an open face
    // meets another face. Every element beyond the block takes its nearest
    // restored element (zero gradient); the neighbours and walls overwrite
    // theirs in the start-up's boundary pass.
    for (auto* field : {&sd::rho, &sd::energy, &sd::vx, &sd::vy, &sd::vz, &sd::bx, &sd::by, &sd::bz})
        extend_restored_block(*field);
}

}  // namespace setup
