// Builds the shared state of a run inside an MPI test, without a deck:
// default settings, the process grid, the derived settings and the grid.
// Tests then change what they need and call the routines under test.
#pragma once

#include <array>

namespace quor3d_test {

struct StateOptions {
    std::array<int, 3> cells{8, 8, 8};       // global cells x, y, z
    std::array<int, 3> procs{0, 0, 0};       // processes x, y, z (0: automatic)
    std::array<double, 6> domain{0, 1, 0, 1, 0, 1};  // x_start, x_end, y_..., z_...
    std::array<bool, 3> stretch{false, false, false};
    // Face kinds: xbc_left, xbc_right, ybc_down, ybc_up, zbc_front, zbc_back.
    std::array<int, 6> faces{1, 1, 1, 1, 1, 1};
    double gamma = 5.0 / 3.0;
};

// Number of processes of the test job.
int world_size();

// Starts from the fresh shared state, sets the deck settings from `o`, then
// runs set_boundary_conditions, mpi_initialise, after_control and grid.
// Collective over MPI_COMM_WORLD.
void make_state(const StateOptions& o = {});

}  // namespace quor3d_test
