// The whole state of one process of the simulation. Every module reads and
// writes these members directly (through the alias `sd`); almost no routine
// takes arguments.
//
// The arrays and their index ranges are listed once, in
// QUOR3D_SHARED_ARRAYS below. Local index i is global index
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

// Every shared array: its type, its name and its inclusive index bounds
// (lower, upper; x, y, z), in allocation order. n is nx, ny or nz of the
// axis; node i is the upper corner of cell i; eta, curlb and eta_perp are
// node values held in cell-shaped arrays. The members, the names the
// modules use, the allocation, the memory estimate and the release all
// follow from this table, so a new array is one line here.
#define QUOR3D_SHARED_ARRAYS(X)                                                                        \
    /* cell-centred fields */                                                                          \
    X(Array3, rho, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                             \
    X(Array3, energy, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                          \
    /* node velocities: full step, half step */                                                        \
    X(Array3, vx, (-2, -2, -2), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, vy, (-2, -2, -2), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, vz, (-2, -2, -2), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, vx1, (-2, -2, -2), (nx + 2, ny + 2, nz + 2))                                             \
    X(Array3, vy1, (-2, -2, -2), (nx + 2, ny + 2, nz + 2))                                             \
    X(Array3, vz1, (-2, -2, -2), (nx + 2, ny + 2, nz + 2))                                             \
    /* face field: one layer more below along its own axis */                                          \
    X(Array3, bx, (-2, -1, -1), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, by, (-1, -2, -1), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, bz, (-1, -1, -2), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, delta_ke, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                        \
    X(Array3, p_visc, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                          \
    X(Array3, eta, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                             \
    X(Array3, curlb, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                           \
    X(Array3, eta_perp, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                        \
    /* the block's own nodes only */                                                                   \
    X(Array3, parallel_current, (0, 0, 0), (nx, ny, nz))                                               \
    X(Array3, perp_current, (0, 0, 0), (nx, ny, nz))                                                   \
    X(Array3, xi_n, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                            \
    /* velocity changes of the Lagrangian step on the six domain faces */                              \
    X(Array2, dv_left, (-2, -2), (ny + 2, nz + 2))                                                     \
    X(Array2, dv_right, (-2, -2), (ny + 2, nz + 2))                                                    \
    X(Array2, dv_up, (-2, -2), (nx + 2, nz + 2))                                                       \
    X(Array2, dv_down, (-2, -2), (nx + 2, nz + 2))                                                     \
    X(Array2, dv_back, (-2, -2), (nx + 2, ny + 2))                                                     \
    X(Array2, dv_front, (-2, -2), (nx + 2, ny + 2))                                                    \
    /* cell volumes */                                                                                 \
    X(Array3, cv, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                              \
    X(Array3, cv1, (-1, -1, -1), (nx + 2, ny + 2, nz + 2))                                             \
    /* grid: centres, nodes, cell widths, centre spacings; gravity */                                  \
    X(Array1, xc, (-1), (nx + 2))                                                                      \
    X(Array1, xb, (-2), (nx + 2))                                                                      \
    X(Array1, dxb, (-1), (nx + 2))                                                                     \
    X(Array1, dxc, (-1), (nx + 2))                                                                     \
    X(Array1, grav, (-2), (nz + 2))                                                                    \
    X(Array1, yc, (-1), (ny + 2))                                                                      \
    X(Array1, yb, (-2), (ny + 2))                                                                      \
    X(Array1, dyb, (-1), (ny + 2))                                                                     \
    X(Array1, dyc, (-1), (ny + 2))                                                                     \
    X(Array1, zc, (-1), (nz + 2))                                                                      \
    X(Array1, zb, (-2), (nz + 2))                                                                      \
    X(Array1, dzb, (-1), (nz + 2))                                                                     \
    X(Array1, dzc, (-1), (nz + 2))                                                                     \
    /* Newton cooling's reference column, every global level */                                        \
    X(Array1, rho_ref, (-1), (nz_global + 2))                                                          \
    X(Array1, t_ref, (-1), (nz_global + 2))                                                            \
    X(Array1, tau_ref, (-1), (nz_global + 2))                                                          \
    /* the global node coordinates */                                                                  \
    X(Array1, xb_global, (-2), (nx_global + 2))                                                        \
    X(Array1, yb_global, (-2), (ny_global + 2))                                                        \
    X(Array1, zb_global, (-2), (nz_global + 2))

// The members, with the values a process starts from.
struct State {

    // Sizes and process grid.
    int nx_global = 0, ny_global = 0, nz_global = 0;
    int nprocx = 0, nprocy = 0, nprocz = 0;  // 0: chosen by MPI
    int nx = 0, ny = 0, nz = 0;              // local cell counts, at least 2
    int nproc = 0;
    int rank = 0;  // world rank until mpi_initialise, rank in comm afterwards
    MPI_Comm comm = MPI_COMM_NULL;
    // Position in the process grid, counted from 0: [0] along z, [1] along y,
    // [2] along x (the topology's axes are ordered z, y, x).
    std::array<int, 3> coordinates{};
    int left = MPI_PROC_NULL, right = MPI_PROC_NULL;  // -x, +x neighbours
    int down = MPI_PROC_NULL, up = MPI_PROC_NULL;      // -y, +y
    int front = MPI_PROC_NULL, back = MPI_PROC_NULL;   // -z, +z
    MPI_Datatype subtype = MPI_DATATYPE_NULL;  // snapshot view: node block 0..n
    MPI_Datatype obstype = MPI_DATATYPE_NULL;  // observables view: cells 1..n
    std::int64_t initialdisp = 0;              // byte offset of the first snapshot block
    MPI_Datatype mpireal = MPI_DOUBLE;
    int tag = 0;
    int errcode = 0;
    MPI_Status status{};

    // Deck settings.
    int nsteps = 0;  // negative: no step limit
    double t_end = 0.0;
    double dt_snapshots = 0.0;
    double x_start = 0.0, x_end = 0.0, y_start = 0.0, y_end = 0.0, z_start = 0.0, z_end = 0.0;
    bool x_stretch = false, y_stretch = false, z_stretch = false;
    double visc1 = 0.0, visc2 = 0.0, visc3 = 0.0;
    bool resistivemhd = false;
    double j_max = 0.0, eta0 = 0.0, eta_background = 0.0;
    double dt_multiplier = 0.0;
    double gamma = 0.0;
    bool obs = false;
    bool include_neutrals = false;
    bool partially_ionized = false;
    bool newton_cooling = false;
    bool rke = false;
    std::string data_dir;  // without trailing blanks
    bool restart = false;
    int restart_snapshot = 0;
    int xbc_left = 0, xbc_right = 0, ybc_down = 0, ybc_up = 0, zbc_front = 0, zbc_back = 0;
    bool farfield = false;
    bool damping = false;

    // Values fixed at start-up without a deck key.
    double length_x = 0.0, length_y = 0.0, length_z = 0.0;
    double ion_mass = 0.0;
    double ionise_pot = 0.0;
    bool any_open = false;
    bool deckfile = false;  // world process 0 only

    // Run state.
    double time = 0.0;
    double dt = 0.0;
    double dtr = 0.0;
    double dt2 = 0.0;
    int peak_substeps = 0;
    double total_visc_heating = 0.0;
    double total_ohmic_heating = 0.0;
    double min_grid_spacing = 0.0;
    int xpass = 0, ypass = 0, zpass = 0;
    // The number of the step a continued run had taken at its snapshot; 0
    // for every other run. This run's step i is step first_step + i of the
    // run.
    std::int64_t first_step = 0;
    // True when this run continues a snapshot through its companion.
    bool exact_continuation = false;

    // The arrays, from the table.
#define QUOR3D_SHARED_MEMBER(Type, name, lower, upper) Type name;
    QUOR3D_SHARED_ARRAYS(QUOR3D_SHARED_MEMBER)
#undef QUOR3D_SHARED_MEMBER
};

inline State state;

// A fresh state: every member back to its start value. Arrays are freed;
// MPI objects are forgotten, not freed (their owner frees them first).
inline void reset() { state = State{}; }

// Every member under its own name (`sd::rho`, `sd::dt`, ...), as the modules
// use them.
inline int &nx_global = state.nx_global, &ny_global = state.ny_global, &nz_global = state.nz_global;
inline int &nprocx = state.nprocx, &nprocy = state.nprocy, &nprocz = state.nprocz;
inline int &nx = state.nx, &ny = state.ny, &nz = state.nz;
inline int &nproc = state.nproc;
inline int &rank = state.rank;
inline MPI_Comm &comm = state.comm;
inline std::array<int, 3> &coordinates = state.coordinates;
inline int &left = state.left, &right = state.right;
inline int &down = state.down, &up = state.up;
inline int &front = state.front, &back = state.back;
inline MPI_Datatype &subtype = state.subtype;
inline MPI_Datatype &obstype = state.obstype;
inline std::int64_t &initialdisp = state.initialdisp;
inline MPI_Datatype &mpireal = state.mpireal;
inline int &tag = state.tag;
inline int &errcode = state.errcode;
inline MPI_Status &status = state.status;
inline int &nsteps = state.nsteps;
inline double &t_end = state.t_end;
inline double &dt_snapshots = state.dt_snapshots;
inline double &x_start = state.x_start, &x_end = state.x_end, &y_start = state.y_start, &y_end = state.y_end,
    &z_start = state.z_start, &z_end = state.z_end;
inline bool &x_stretch = state.x_stretch, &y_stretch = state.y_stretch, &z_stretch = state.z_stretch;
inline double &visc1 = state.visc1, &visc2 = state.visc2, &visc3 = state.visc3;
inline bool &resistivemhd = state.resistivemhd;
inline double &j_max = state.j_max, &eta0 = state.eta0, &eta_background = state.eta_background;
inline double &dt_multiplier = state.dt_multiplier;
inline double &gamma = state.gamma;
inline bool &obs = state.obs;
inline bool &include_neutrals = state.include_neutrals;
inline bool &partially_ionized = state.partially_ionized;
inline bool &newton_cooling = state.newton_cooling;
inline bool &rke = state.rke;
inline std::string &data_dir = state.data_dir;
inline bool &restart = state.restart;
inline int &restart_snapshot = state.restart_snapshot;
inline int &xbc_left = state.xbc_left, &xbc_right = state.xbc_right, &ybc_down = state.ybc_down,
    &ybc_up = state.ybc_up, &zbc_front = state.zbc_front, &zbc_back = state.zbc_back;
inline bool &farfield = state.farfield;
inline bool &damping = state.damping;
inline double &length_x = state.length_x, &length_y = state.length_y, &length_z = state.length_z;
inline double &ion_mass = state.ion_mass;
inline double &ionise_pot = state.ionise_pot;
inline bool &any_open = state.any_open;
inline bool &deckfile = state.deckfile;
inline double &time = state.time;
inline double &dt = state.dt;
inline double &dtr = state.dtr;
inline double &dt2 = state.dt2;
inline int &peak_substeps = state.peak_substeps;
inline double &total_visc_heating = state.total_visc_heating;
inline double &total_ohmic_heating = state.total_ohmic_heating;
inline double &min_grid_spacing = state.min_grid_spacing;
inline int &xpass = state.xpass, &ypass = state.ypass, &zpass = state.zpass;
inline std::int64_t &first_step = state.first_step;
inline bool &exact_continuation = state.exact_continuation;
#define QUOR3D_SHARED_ALIAS(Type, name, lower, upper) inline Type &name = state.name;
QUOR3D_SHARED_ARRAYS(QUOR3D_SHARED_ALIAS)
#undef QUOR3D_SHARED_ALIAS

// `f(array, name, lower, upper)` for every shared array in the table's
// order, with its bounds for the current cell counts: one list serves the
// allocation, the memory estimate, the exchange's sizing and the release.
template <class F>
void each_array(F&& f)
{
#define QUOR3D_BOUNDS(...) {__VA_ARGS__}
#define QUOR3D_SHARED_VISIT(Type, name, lower, upper) \
    f(name, #name, Type::Bounds QUOR3D_BOUNDS lower, Type::Bounds QUOR3D_BOUNDS upper);
    QUOR3D_SHARED_ARRAYS(QUOR3D_SHARED_VISIT)
#undef QUOR3D_SHARED_VISIT
#undef QUOR3D_BOUNDS
}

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
