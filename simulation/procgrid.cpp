#include "procgrid.hpp"

#include <mpi.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>

#include "boundary.hpp"
#include "constants.hpp"
#include "haloswap.hpp"
#include "job_stop.hpp"
#include "memory.hpp"
#include "movestep.hpp"
#include "run_files.hpp"
#include "shared_data.hpp"
#include "strings.hpp"
#include "sweep.hpp"
#include "timestep.hpp"

namespace procgrid {
namespace {

// Wall-clock marks kept on process 0 of sd::comm: mpi_initialise sets start_time after the ranks
// have been renumbered, so the same process reads it back in mpi_close.
double start_time = 0.0;
double end_time = 0.0;

// Fortran-style right-aligned integer field: too wide a number fills the
// field with asterisks.
std::string int_field(long value, int width)
{
    // A minus sign counts towards the width. With width 4, 12 gets two leading blanks and 12345
    // becomes four asterisks.
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) > width) return std::string(width, '*');
    return std::string(width - text.size(), ' ') + text;
}

struct CountBytes {
    double bytes = 0.0;
    template <int R, std::size_t N>
    void operator()(quor3d::Array<R>&, const char*, const std::array<int, N>& lower, const std::array<int, N>& upper)
    {
        bytes += sizeof(double) * memory::element_count(lower, upper);
    }
};

struct Allocate {
    template <int R>
    void operator()(quor3d::Array<R>& a, const char* name, const typename quor3d::Array<R>::Bounds& lower,
                    const typename quor3d::Array<R>::Bounds& upper) const
    {
        memory::allocate(a, name, lower, upper);
    }
};

// Ends the job before the process grid exists: every process reaches the
// same verdict, process 0 of the world says why and ends the job; the others
// wait for that, so that none prints anything of its own.
[[noreturn]] void stop_everywhere(const std::string& message)
{
    if (sd::rank == 0) strings::write_line(std::cout, message);
    job_stop::end_everywhere();
}

// Physical memory of this machine, the same on every process: the least
// over the job's machines.
double machine_memory_bytes()
{
    // sysconf gives -1 for a value it cannot tell; huge_real then stands in, leaving the minimum
    // to machines that do report.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    double local = pages > 0 && page_size > 0 ? static_cast<double>(pages) * page_size : constants::huge_real;
    double least = local;
    // Collective over the world. The common result lets every process reach the same memory
    // verdict, as stop_everywhere requires.
    MPI_Allreduce(&local, &least, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    return least;
}

}  // namespace

void mpi_minimal_init()
{
    sd::errcode = MPI_Init(nullptr, nullptr);
    MPI_Comm_size(MPI_COMM_WORLD, &sd::nproc);
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    sd::deckfile = false;
    if (sd::rank == 0) {
        // A directory opens as a stream on some systems, but holds no deck.
        std::error_code ec;
        std::ifstream deck("./input.deck");
        sd::deckfile = deck.is_open() && !std::filesystem::is_directory("./input.deck", ec);
    }
}

std::array<int, 3> choose_process_counts(int processes, std::array<int, 3> requested, bool& reverted)
{
    long product = 1;
    for (int d : requested) product *= (d < 1 ? 1 : d);
    reverted = product > processes;
    if (reverted) requested = {0, 0, 0};
    // Fills the zeros and keeps the given counts: on 8 processes {0, 0, 2} becomes {2, 2, 2},
    // while {4, 4, 4} asks for 64, is reset and also ends as {2, 2, 2}. Free counts come out in
    // non-increasing order, so 12 processes with none given split as {3, 2, 2}, most along z.
    sd::errcode = MPI_Dims_create(processes, 3, requested.data());
    return requested;
}

std::optional<std::string> process_count_problem(int processes, const std::array<int, 3>& requested)
{
    const char* names[3] = {"nprocz", "nprocy", "nprocx"};
    long product = 1;
    for (int d : requested) product *= (d < 1 ? 1 : d);
    // Must precede the sign test: {-1, 4, 4} on 8 processes has product 16 and is replaced as a
    // whole, so its negative count is not reported.
    if (product > processes) return std::nullopt;  // replaced by an automatic choice
    const std::string given = "nprocx, nprocy, nprocz = " + std::to_string(requested[2]) + ", " +
                              std::to_string(requested[1]) + ", " + std::to_string(requested[0]);
    for (int d = 0; d < 3; ++d) {
        if (requested[d] < 0)
            return std::string(names[d]) + " = " + std::to_string(requested[d]) +
                   " is negative: give a process count, or 0 to let MPI choose";
    }
    const bool all_given = requested[0] > 0 && requested[1] > 0 && requested[2] > 0;
    // On 8 processes {0, 0, 3} fails here, since 8 % 3 is 2. {2, 2, 1} passes, as 4 divides 8, but
    // the next test rejects it: no free count is left to take up the remaining factor 2.
    if (processes % product != 0)
        return "The process counts " + given + " do not divide the " + std::to_string(processes) +
               " processes of the job";
    if (all_given && product != processes)
        return "The process counts " + given + " use " + std::to_string(product) + " of the " +
               std::to_string(processes) + " processes of the job; give 0 for a count MPI may choose";
    return std::nullopt;
}

double shared_array_bytes()
{
    CountBytes count;
    sd::each_array(count);
    // The stretching's widths, which grid() makes beside the global nodes.
    const double widths = (sd::nx_global + 5.0) + (sd::ny_global + 5.0) + (sd::nz_global + 5.0);
    return count.bytes + sizeof(double) * widths;
}

// The bounds the shared-array table gives one array.
struct FindBounds {
    const quor3d::Array3* target;
    haloswap::Bounds found{};
    void operator()(quor3d::Array3& a, const char*, const std::array<int, 3>& lower, const std::array<int, 3>& upper)
    {
        if (&a == target) found = {lower, upper};
    }
    template <int R, std::size_t N>
    void operator()(quor3d::Array<R>&, const char*, const std::array<int, N>&, const std::array<int, N>&)
    {
    }
};

// The exchange's buffers, for the largest refresh along every axis with
// more than one process along it (one process along a periodic axis is its
// own neighbour, and copies its slabs in place).
double exchange_buffer_bytes()
{
    const auto bounds = [](const quor3d::Array3& a) {
        FindBounds find{&a};
        sd::each_array(find);
        return find.found;
    };
    const std::array<bool, 3> exchanged{sd::nprocx > 1, sd::nprocy > 1, sd::nprocz > 1};
    return sizeof(double) *
           static_cast<double>(haloswap::buffer_elements(boundary::largest_refresh(), bounds, exchanged));
}

double work_array_bytes()
{
    const std::array<int, 3> block{sd::nx, sd::ny, sd::nz};
    return movestep::work_bytes(block) + sweep::work_bytes(block) + exchange_buffer_bytes();
}

std::optional<std::string> grid_size_problem(double memory_bytes)
{
    // Index arithmetic runs up to n_global + 3 (the ghost layers and one
    // node beyond them) in 4-byte integers.
    constexpr int largest_count = std::numeric_limits<int>::max() - 3;
    const int counts[3] = {sd::nx_global, sd::ny_global, sd::nz_global};
    const char* names[3] = {"nx", "ny", "nz"};
    for (int d = 0; d < 3; ++d) {
        if (counts[d] > largest_count)
            return std::string(names[d]) + " = " + std::to_string(counts[d]) + " is too large: at most " +
                   std::to_string(largest_count) + " cells along an axis";
    }
    // A process's node block travels in one MPI call of the snapshot files.
    const double block = (sd::nx + 1.0) * (sd::ny + 1.0) * (sd::nz + 1.0);
    // The limit is in elements, because an MPI count is an int. A cube of 1289 cells has 1290
    // nodes a side, 2146689000 in all, and passes; 1290 cells give 2151685171 and fail.
    if (block > std::numeric_limits<int>::max())
        return "A block of " + std::to_string(sd::nx) + " x " + std::to_string(sd::ny) + " x " +
               std::to_string(sd::nz) + " cells per process is too large for the snapshot files; use more processes";
    // The Lagrangian step, the remap and the exchange have their work arrays
    // made at start-up and keep them for the run: they count as much as the
    // shared ones.
    const double need = shared_array_bytes() + work_array_bytes();
    if (need > memory_bytes)
        return strings::free_format("The arrays of", sd::nx, "x", sd::ny, "x", sd::nz, "cells per process need", need,
                                    "bytes on each process, more than the", memory_bytes,
                                    "bytes of memory of this machine")
            .substr(1);
    return std::nullopt;
}

void mpi_initialise()
{
    if (const auto problem = process_count_problem(sd::nproc, {sd::nprocz, sd::nprocy, sd::nprocx}))
        stop_everywhere(*problem);
    bool reverted = false;
    const auto dims = choose_process_counts(sd::nproc, {sd::nprocz, sd::nprocy, sd::nprocx}, reverted);
    if (reverted && sd::rank == 0) {
        strings::write_line(std::cout, "Too many processors requested in override.");
        strings::write_line(std::cout, "Reverting to automatic decomposition.");
        strings::write_line(std::cout, std::string(42, '*'));
        strings::write_line(std::cout, "");
    }
    sd::nprocz = dims[0];
    sd::nprocy = dims[1];
    sd::nprocx = dims[2];

    check_mpi_decomposition();
    if (const auto problem = grid_size_problem(machine_memory_bytes())) stop_everywhere(*problem);

    int periods[3] = {sd::zbc_front == constants::bc_periodic, sd::ybc_up == constants::bc_periodic,
                      sd::xbc_left == constants::bc_periodic};
    int counts[3] = {sd::nprocz, sd::nprocy, sd::nprocx};
    sd::errcode = MPI_Cart_create(MPI_COMM_WORLD, 3, counts, periods, 1, &sd::comm);
    MPI_Comm_rank(sd::comm, &sd::rank);
    MPI_Cart_coords(sd::comm, sd::rank, 3, sd::coordinates.data());
    MPI_Cart_shift(sd::comm, 2, 1, &sd::left, &sd::right);
    MPI_Cart_shift(sd::comm, 1, 1, &sd::down, &sd::up);
    MPI_Cart_shift(sd::comm, 0, 1, &sd::front, &sd::back);

    // Snapshot view: this process's node block 0..n; neighbouring blocks
    // overlap by their shared face plane.
    const int sizes[3] = {sd::nx_global + 1, sd::ny_global + 1, sd::nz_global + 1};
    const int subsizes[3] = {sd::nx + 1, sd::ny + 1, sd::nz + 1};
    const int starts[3] = {sd::nx * sd::coordinates[2], sd::ny * sd::coordinates[1], sd::nz * sd::coordinates[0]};
    MPI_Type_create_subarray(3, sizes, subsizes, starts, MPI_ORDER_FORTRAN, sd::mpireal, &sd::subtype);
    MPI_Type_commit(&sd::subtype);

    sd::initialdisp = 48 + 8 * (static_cast<std::int64_t>(sd::nx_global) + sd::ny_global + sd::nz_global);

    sd::each_array(Allocate{});
    // The step's work sets and the exchange's buffers, made now for the
    // block, so that no step allocates.
    movestep::work();
    sweep::work();
    timestep::size_step_rows();
    haloswap::reserve_buffers(boundary::largest_refresh());

    if (sd::rank == 0) start_time = MPI_Wtime();
    // Allocation zero-fills already; these three are the ones later steps
    // rely on being zero.
    sd::eta_perp.fill(0.0);
    sd::parallel_current.fill(0.0);
    sd::perp_current.fill(0.0);
}

void check_mpi_decomposition()
{
    // Every process reaches the same verdict and prints it; the barrier lets
    // all of them print before the job ends, which a process stopping on its
    // own could cut short.
    auto fail = [](const char* message) {
        strings::write_line(std::cout, message);
        job_stop::flush_all();
        MPI_Barrier(MPI_COMM_WORLD);
        job_stop::end_everywhere();
    };
    sd::nz = sd::nz_global / sd::nprocz;
    if (sd::nz * sd::nprocz != sd::nz_global) fail("nz * nprocz /= nz_global");
    sd::ny = sd::ny_global / sd::nprocy;
    if (sd::ny * sd::nprocy != sd::ny_global) fail("ny * nprocy /= ny_global");
    sd::nx = sd::nx_global / sd::nprocx;
    if (sd::nx * sd::nprocx != sd::nx_global) fail("nx * nprocx /= nx_global");
    if (sd::nx < 2 || sd::ny < 2 || sd::nz < 2) fail("decomposition too fine");
}

std::string runtime_line(double seconds, int processes)
{
    // Truncates to whole seconds: 3725.9 becomes 3725, printed as 1h 2m 5s. The hours are not
    // reduced, so from 10000 on they show as asterisks, as does a process count above 9999.
    const long s = static_cast<long>(static_cast<int>(seconds));
    return "runtime = " + int_field(s / 3600, 4) + "h " + int_field((s / 60) % 60, 2) + "m " +
           int_field(s % 60, 2) + "s on " + int_field(processes, 4) + " process elements.";
}

void mpi_close()
{
    if (sd::rank == 0) {
        end_time = MPI_Wtime();
        run_files::log_line(strings::free_format());
        run_files::log_line(runtime_line(end_time - start_time, sd::nproc));
    }
    MPI_Barrier(sd::comm);

    sd::each_array([](auto& a, const char*, const auto&, const auto&) { a.deallocate(); });
}

}  // namespace procgrid
