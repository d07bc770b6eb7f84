// The whole state of one process of the simulation. Every module reads and
// writes these members directly (through the alias `sd`); almost no routine
// takes arguments.
//
// Index conventions (n = nx, ny or nz of the axis):
//   cell-centred  rho, energy, cv, cv1, delta_ke, p_visc, xi_n   -1..n+2
//   node-indexed  eta, curlb, eta_perp (cell-shaped arrays)       -1..n+2
//   nodes         vx, vy, vz, vx1, vy1, vz1                       -2..n+2
//   faces         bx: -2..n+2 along x, -1..n+2 across (by, bz alike)
//   nodes 0..n    parallel_current, perp_current
// Node i is the upper corner of cell i; local index i is global index
// n*coordinate + i, so neighbouring blocks share their face nodes.
#pragma once

#include <mpi.h>

#include <array>
#include <cstdint>
#include <string>

#include "array.hpp"

namespace shared_data {

using quor3d::Array1;
using quor3d::Array2;
using quor3d::Array3;

// Sizes and process grid.
inline int nx_global = 0, ny_global = 0, nz_global = 0;
inline int nprocx = 0, nprocy = 0, nprocz = 0;  // 0: chosen by MPI
inline int nx = 0, ny = 0, nz = 0;              // local cell counts, at least 2
inline int nproc = 0;
inline int rank = 0;  // world rank until mpi_initialise, rank in comm afterwards
inline MPI_Comm comm = MPI_COMM_NULL;
// Position in the process grid, counted from 0: [0] along z, [1] along y,
// [2] along x (the topology's axes are ordered z, y, x).
inline std::array<int, 3> coordinates{};
inline int left = MPI_PROC_NULL, right = MPI_PROC_NULL;  // -x, +x neighbours
inline int down = MPI_PROC_NULL, up = MPI_PROC_NULL;      // -y, +y
inline int front = MPI_PROC_NULL, back = MPI_PROC_NULL;   // -z, +z
inline MPI_Datatype subtype = MPI_DATATYPE_NULL;  // snapshot view: node block 0..n
inline MPI_Datatype obstype = MPI_DATATYPE_NULL;  // observables view: cells 1..n
inline std::int64_t initialdisp = 0;              // byte offset of the first snapshot block
inline MPI_Datatype mpireal = MPI_DOUBLE;
inline int tag = 0;
inline int errcode = 0;
inline MPI_Status status{};

// Deck settings.
inline int nsteps = 0;  // negative: no step limit
inline double t_end = 0.0;
inline double dt_snapshots = 0.0;
inline double x_start = 0.0, x_end = 0.0, y_start = 0.0, y_end = 0.0, z_start = 0.0, z_end = 0.0;
inline bool x_stretch = false, y_stretch = false, z_stretch = false;
inline double visc1 = 0.0, visc2 = 0.0, visc3 = 0.0;
inline bool resistivemhd = false;
inline double j_max = 0.0, eta0 = 0.0, eta_background = 0.0;
inline double dt_multiplier = 0.0;
inline double gamma = 0.0;
inline bool obs = false;
inline bool include_neutrals = false;
inline bool partially_ionized = false;
inline bool newton_cooling = false;
inline bool rke = false;
inline std::string data_dir;  // without trailing blanks
inline bool restart = false;
inline int restart_snapshot = 0;
inline int xbc_left = 0, xbc_right = 0, ybc_down = 0, ybc_up = 0, zbc_front = 0, zbc_back = 0;
inline bool farfield = false;
inline bool damping = false;

// Values fixed at start-up without a deck key.
inline double length_x = 0.0, length_y = 0.0, length_z = 0.0;
inline double ion_mass = 0.0;
inline double ionise_pot = 0.0;
inline bool any_open = false;
inline bool deckfile = false;  // world process 0 only

// Run state.
inline double time = 0.0;
inline double dt = 0.0;
inline double dtr = 0.0;
inline double dt2 = 0.0;
inline int peak_substeps = 0;
inline double total_visc_heating = 0.0;
inline double total_ohmic_heating = 0.0;
inline double min_grid_spacing = 0.0;
inline int xpass = 0, ypass = 0, zpass = 0;

// Fields.
inline Array3 rho, energy;
inline Array3 vx, vy, vz, vx1, vy1, vz1;
inline Array3 bx, by, bz;
inline Array3 delta_ke, p_visc, eta, curlb, eta_perp;
inline Array3 parallel_current, perp_current;
inline Array3 xi_n;
inline Array3 cv, cv1;

// Velocity changes of the Lagrangian step on the six domain faces.
inline Array2 dv_left, dv_right;  // (y, z)
inline Array2 dv_up, dv_down;     // (x, z)
inline Array2 dv_back, dv_front;  // (x, y)

// Grid and profiles.
inline Array1 xc, xb, dxb, dxc;
inline Array1 yc, yb, dyb, dyc;
inline Array1 zc, zb, dzb, dzc;
inline Array1 grav;
inline Array1 xb_global, yb_global, zb_global;
inline Array1 rho_ref, t_ref, tau_ref;  // -1..nz_global+2

// Per-axis views of the members above: axis 0 is x, 1 is y, 2 is z; the
// lower face of an axis is -x, -y, -z, the upper one +x, +y, +z.
inline int cells(int axis) { return axis == 0 ? nx : axis == 1 ? ny : nz; }
inline int neighbour(int axis, bool upper)
{
    if (axis == 0) return upper ? right : left;
    if (axis == 1) return upper ? up : down;
    return upper ? back : front;
}
inline int face_kind(int axis, bool upper)
{
    if (axis == 0) return upper ? xbc_right : xbc_left;
    if (axis == 1) return upper ? ybc_up : ybc_down;
    return upper ? zbc_back : zbc_front;
}

}  // namespace shared_data

namespace sd = shared_data;
