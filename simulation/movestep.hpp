// The Lagrangian step: the resistive sub-cycle with Ohmic heating, the
// predictor-corrector update of momentum, volume, density and energy with
// the tensor shock viscosity, and the resistivity model that the main loop
// calls before the step.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "array.hpp"
#include "phase.hpp"
#include "pieces.hpp"

namespace movestep {

// Current magnitude `curlb` at the nodes -1..n+1 and the switch-on
// resistivity `eta` there (zero everywhere when resistivemhd is off).
void eta_calc();

// What the state gives before each step and after each resistive sub-step:
// eta and curlb (eta_calc), the neutral fraction when include_neutrals, the
// perpendicular resistivity when partially_ionized, and from them the
// limits `dt` and `dtr` (set_dt). Collective over comm.
void resistivity_and_time_step();

// One whole step: its phases, in order. Collective over comm.
void lagrangian_step();

// The phases in the order lagrangian_step runs them, each under the name of
// what it computes:
// - resistive_subcycle_and_time: the resistive sub-cycle (when
//   resistivemhd), then the time advance;
// - half_and_inner_full_step: in one pass, shock viscosity, viscous
//   stress, and the half-step volume, field (from the face field averaged
//   onto the cells) and pressure, from them the velocities at the half and
//   the full step, and from those the viscous heating and the full-step
//   volume, shock-viscosity pressure, density and energy of the cells that
//   touch no node of a block face;
// - open_face_dv: the velocity change on the open faces (when any);
// - face_cells_full_step: the ghost layers of the half-step velocities, and
//   around their exchange the full step of the cells next to the faces, each
//   as soon as the exchange has left its corner nodes as they end;
// - new_state_ghosts_and_heating_total: the ghost layers of energy, density
//   and velocity, and behind their messages the shock-viscosity pressure of
//   the first ghost layer and the viscous heating total.
std::span<const quor3d::Phase> phases();

// The pass rule of the resistive sub-cycle. Each pass sets `dt` to its
// sub-step length and calls `substep` and then `refresh`, which must leave
// the next limits in `dt` and `dtr`; returns the pass count (and raises
// `peak_substeps` to it) and leaves the last pass's target in `dt`. Ends the
// run when a limit is not usable.
int resistive_subcycle(const std::function<void()>& substep, const std::function<void()>& refresh);

// The parts of the step that the tests drive on their own.
void resistive_effects();
void half_and_inner_full_step();
void store_boundary_dv();

// The cell intermediates of the step's pass (cells 0..n+1), which live
// only within it: the half-step field times the half-step volume, the
// viscous stress and the half-step pressure. `intermediates` lists them
// once, in this order, with the name of each one's window and, for those
// that the full step reads, the name of the box it is kept in for the cells
// next to the block faces.
enum Intermediate : int {
    field1_x, field1_y, field1_z,
    stress_xx, stress_yy, stress_zz, stress_xy, stress_xz, stress_yz,
    pressure1,
    n_intermediates
};
struct IntermediateName {
    const char* window;
    const char* kept_as;  // null: not kept
};
inline constexpr IntermediateName intermediates[n_intermediates] = {
    {"bx1", nullptr},        {"by1", nullptr},        {"bz1", nullptr},        {"qxx", "face_qxx"},
    {"qyy", "face_qyy"},     {"qzz", "face_qzz"},     {"qxy", "face_qxy"},     {"qxz", "face_qxz"},
    {"qyz", "face_qyz"},     {"pressure", "face_pressure"},
};
inline constexpr int n_kept = [] {
    int n = 0;
    for (const IntermediateName& x : intermediates) n += x.kept_as != nullptr;
    return n;
}();

// Work arrays of the step, sized for the block on first use and kept for the
// run (every element is written before it is read within a step, so nothing
// carries over between steps; keeping them spares allocating and paging them
// in every step).
struct Work {
    // The intermediates, a few z planes of each at a time.
    std::array<pieces::Window, n_intermediates> intermediate;
    // The kept intermediates of the cells next to the block faces, kept from
    // the pass for their full step, which waits for the exchange of the
    // half-step velocities: one box of cells per face slab (one for the whole
    // block when it has no cells away from its faces); the others stay
    // unallocated.
    struct FaceCells {
        quor3d::Range3 cells;
        std::array<quor3d::Array3, n_intermediates> kept;
    };
    std::vector<FaceCells> face_cells;
    // Viscous heating per unit mass over the full step, cells 1..n, for the
    // run's total.
    quor3d::Array3 visc_heat;
    // Nodes 0..n of the resistive sub-step, allocated by its first call:
    // Ohmic heating share and resistive electric field, gathered afterwards
    // into the cells and faces.
    quor3d::Array3 ohmic[4];
    quor3d::Array3& heat() { return ohmic[0]; }
    quor3d::Array3& ex() { return ohmic[1]; }
    quor3d::Array3& ey() { return ohmic[2]; }
    quor3d::Array3& ez() { return ohmic[3]; }
    // Per axis, nodes 0..n: half a sub-step times the centre spacing, and
    // the weight of a node shared with the next block (0.5 on the faces).
    quor3d::Array1 half_dl[3];
    quor3d::Array1 weight[3];
    // Rows -1..nx+2 of a fused loop's intermediates.
    quor3d::Array1 rows[3];
    std::array<int, 3> block{-1, -1, -1};  // the block they are sized for
};
// The work arrays for the present block size.
Work& work();
// Bytes of the work arrays (block-sized, the face cells' boxes and the
// windows) for a block of nx x ny x nz cells, with the resistive sub-step's
// when resistivemhd is set.
double work_bytes(const std::array<int, 3>& block);

}  // namespace movestep
