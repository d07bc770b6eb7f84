// The Lagrangian step: the resistive sub-cycle with Ohmic heating, the
// predictor-corrector update of momentum, volume, density and energy with
// the tensor shock viscosity, and the resistivity model that the main loop
// calls before the step.
#pragma once

#include <functional>

#include "array.hpp"

namespace movestep {

// Current magnitude `curlb` at the nodes -1..n+1 and the switch-on
// resistivity `eta` there (zero everywhere when resistivemhd is off).
void eta_calc();

// One whole step: sub-cycle (when resistivemhd), time advance, cell-centred
// field, predictor-corrector step, ghost layers of energy, density and
// velocity. Collective over comm.
void lagrangian_step();

// The pass rule of the resistive sub-cycle. Each pass sets `dt` to its
// sub-step length and calls `substep` and then `refresh`, which must leave
// the next limits in `dt` and `dtr`; returns the pass count (and raises
// `peak_substeps` to it) and leaves the last pass's target in `dt`. Ends the
// run when a limit is not usable.
int resistive_subcycle(const std::function<void()>& substep, const std::function<void()>& refresh);

// The parts of the step, in the order the step runs them.
void resistive_effects();
void predictor_corrector_step();
void viscosity_and_b_update();
void store_boundary_dv();
void visc_heating();

// Work arrays of the step, sized for the block on first use and kept for the
// run (every element is written before it is read within a step, so nothing
// carries over between steps; keeping them spares allocating and paging them
// in every step).
struct Work {
    // Cells 0..n+1: face fluxes in the resistive sub-step, then the
    // cell-centred field, then that field times the half-step volume.
    quor3d::Array3 bx1, by1, bz1;
    quor3d::Array3 qxx, qyy, qzz, qxy, qxz, qyz;  // viscous stress, cells 0..n+1
    quor3d::Array3 visc_heat;                     // cells 0..n+1
    quor3d::Array3 pressure;                      // cells -1..n+2
    // Nodes 0..n: Ohmic heating share and resistive electric field of the
    // resistive sub-step, gathered afterwards into the cells and faces.
    quor3d::Array3 heat, ex, ey, ez;
    // Per axis, nodes 0..n: half a sub-step times the centre spacing, and
    // the weight of a node shared with the next block (0.5 on the faces).
    quor3d::Array1 half_dl[3];
    quor3d::Array1 weight[3];
};
// The work arrays for the present block size.
Work& work();

}  // namespace movestep
