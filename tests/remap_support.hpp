// Shared pieces of the remap tests: states set from functions of position,
// global gathers of the distributed fields, and the mixed scenario whose
// numbers must not depend on the process layout.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "array.hpp"
#include "state_support.hpp"

namespace quor3d_test {

using Field3 = std::function<double(double x, double y, double z)>;

// Global index of local index l along axis d.
int global_index(int d, int local);

// Interior values from a function of position: cells at their centres
// (1..n), nodes at their positions (0..n), each face array at its face
// centres (0..n along its own axis, 1..n across).
void set_cells(quor3d::Array3& a, const Field3& f);
void set_nodes(quor3d::Array3& a, const Field3& f);
void set_face(int axis, const Field3& f);

// The interior of `a` on the global grid, the same on every process: cells
// 1..n, and along a staggered axis (lower bound -2) also face or node 0 of
// the first block. Exact: every element comes from one process.
std::vector<double> gather(const quor3d::Array3& a);

// A stratified-looking, stretched, partly walled state with non-uniform
// flows and field, its ghost layers filled.
void mixed_state(const std::array<int, 3>& procs);

// That state remapped `steps` times with rke and the energy correction on;
// returns the gathered rho, energy, velocities and field, one after the
// other. Collective over MPI_COMM_WORLD.
std::vector<double> mixed_scenario(const std::array<int, 3>& procs, int steps);

// A small stretched grid (cells about 1 to 2 times their nominal width)
// with open faces on the given process grid (0: automatic): the closing
// boundary update of a sweep then overwrites no layer that the sweep wrote
// (as a wall or a periodic copy would), so every element is its own result.
void open_stretched_state(const std::array<int, 3>& cells, const std::array<int, 3>& procs = {0, 0, 0});

// A random state over the whole arrays, ghost layers included: positive
// density and energy, velocities of both signs, advection velocities whose
// Courant numbers reach about 0.4. Along each axis d the advection
// velocity vanishes on the node plane 2 (faces with zero velocity) and is
// opposite on the planes n-3 and n-2 (node faces with zero velocity but a
// mass flux).
void random_sweep_state(unsigned seed, double dt);

}  // namespace quor3d_test
