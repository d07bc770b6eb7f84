// The Lagrangian step: the resistive sub-cycle with Ohmic heating, the
// predictor-corrector update of momentum, volume, density and energy with
// the tensor shock viscosity, and the resistivity model that the main loop
// calls before the step.
#pragma once

#include <array>
#include <functional>
#include <span>

#include "array.hpp"
#include "phase.hpp"
#include "pieces.hpp"

namespace movestep {

// Current magnitude `curlb` at the nodes -1..n+1 and the switch-on
// resistivity `eta` there (zero everywhere when resistivemhd is off).
void eta_calc();

// One whole step: its phases, in order. Collective over comm.
void lagrangian_step();

// The phases in the order lagrangian_step runs them, each under the name of
// what it computes:
// - resistive_subcycle_and_time: the resistive sub-cycle (when
//   resistivemhd), then the time advance;
// - half_step_cells_and_momentum: in one pass, shock viscosity, viscous
//   stress and heating, and the half-step volume, field (from the face
//   field averaged onto the cells) and pressure, and from them the
//   velocities at the half and the full step;
// - open_face_dv: the velocity change on the open faces (when any);
// - viscous_heating_and_full_step_cells: the ghost layers of the half-step
//   velocities, and around their exchange the viscous heating and the
//   full-step volume, shock-viscosity pressure, density and energy;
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
void half_step_cells_and_momentum();
void store_boundary_dv();

// Work arrays of the step, sized for the block on first use and kept for the
// run (every element is written before it is read within a step, so nothing
// carries over between steps; keeping them spares allocating and paging them
// in every step).
struct Work {
    // Cells 0..n+1: the half-step field times the half-step volume, which
    // lives only within the half-step pass: a few z planes at a time.
    pieces::Window bx1, by1, bz1;
    // Viscous stress and half-step pressure, cells 0..n+1: block-sized, as
    // the full step reads them again after the half-step velocities'
    // exchange.
    quor3d::Array3 qxx, qyy, qzz, qxy, qxz, qyz;
    quor3d::Array3 pressure;
    // Viscous heating per unit mass, cells 0..n+1 at the half step, then
    // 1..n at the full step.
    quor3d::Array3 visc_heat;
    // Nodes 0..n of the resistive sub-step: Ohmic heating share and
    // resistive electric field, gathered afterwards into the cells and
    // faces. They live in four of the stress arrays, which are free during
    // the sub-cycle: the step writes all their cells afresh after it.
    quor3d::Array3& heat() { return qxx; }
    quor3d::Array3& ex() { return qyy; }
    quor3d::Array3& ey() { return qzz; }
    quor3d::Array3& ez() { return qxy; }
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
// Bytes of the work arrays (block-sized and windows) for a block of
// nx x ny x nz cells.
double work_bytes(const std::array<int, 3>& block);

}  // namespace movestep
