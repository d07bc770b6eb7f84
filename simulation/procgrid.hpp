// MPI start-up and close-down, and the split of the global grid over the
// processes (a Cartesian topology with its axes ordered z, y, x).
#pragma once

#include <array>
#include <optional>
#include <string>


namespace procgrid {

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
// Bytes of the work arrays that the Lagrangian step, the remap and the
// exchange keep for the whole run, for the current local cell counts.
double work_array_bytes();
void mpi_close();

// The run-time line that mpi_close appends to the run log.
std::string runtime_line(double seconds, int processes);

}  // namespace procgrid
