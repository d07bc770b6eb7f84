// MPI start-up and close-down, and the split of the global grid over the
// processes (a Cartesian topology with its axes ordered z, y, x).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "array.hpp"

namespace procgrid {

// Exit status of every stop on an error: a failed run must never look like
// a successful one to the shell or the batch system.
inline constexpr int failure_status = 1;

void mpi_minimal_init();
void mpi_initialise();
void check_mpi_decomposition();

// Process counts (z, y, x) for `processes` processes: the requested counts
// (0 = free) filled in by MPI's balanced factorisation, or a fully automatic
// choice when their product (counts below 1 taken as 1) exceeds the process
// count, which `reverted` then reports.
std::array<int, 3> choose_process_counts(int processes, std::array<int, 3> requested, bool& reverted);

// What is wrong with requested counts (z, y, x) that MPI's factorisation
// would reject on `processes` processes (a negative count; given counts
// whose product does not divide the process count, or, all three given,
// does not equal it), or nothing. Counts that the override replaces are
// never wrong.
std::optional<std::string> process_count_problem(int processes, const std::array<int, 3>& requested);

// What is wrong with the global cell counts and the local block before any
// array is allocated: a count too large to index with its ghost layers, a
// block too large for one snapshot message, or arrays (the shared ones and
// the work arrays) that need more than `memory_bytes` on each process;
// nothing when the run fits. Needs nx, ny, nz from check_mpi_decomposition.
std::optional<std::string> grid_size_problem(double memory_bytes);

// Bytes that the shared arrays and the global coordinates need on each
// process for the current local and global cell counts.
double shared_array_bytes();
// Bytes of the block-sized work arrays that the Lagrangian step and the remap
// keep for the whole run, for the current local cell counts.
double work_array_bytes();
void mpi_close();

// The run-time line that mpi_close appends to the run log.
std::string runtime_line(double seconds, int processes);

// Allocates `a` (zero-filled) as Array::allocate does; when the memory is
// not there, ends the job with the array's name and the bytes asked for
// instead of an uncaught std::bad_alloc (a signal and a backtrace).
void allocate(quor3d::Array1& a, const std::string& name, const std::array<int, 1>& lower,
              const std::array<int, 1>& upper);
void allocate(quor3d::Array2& a, const std::string& name, const std::array<int, 2>& lower,
              const std::array<int, 2>& upper);
void allocate(quor3d::Array3& a, const std::string& name, const std::array<int, 3>& lower,
              const std::array<int, 3>& upper);

// Ends the whole job from one process (MPI_Abort on the world communicator)
// with a non-zero status, after flushing what this process has written.
[[noreturn]] void abort_job();

// Ends the job where every process has met the same failure (a record that
// could not be made, a time step that cannot drive the step): process 0
// prints `line` and aborts the whole job; the others wait for that, so that
// none of them runs on into a collective call alone. Collective over comm.
[[noreturn]] void end_run(const std::string& line);

// Stops this process at once with a non-zero status, without finalising MPI;
// the launcher then ends the other processes of the job.
[[noreturn]] void stop_process();

}  // namespace procgrid
