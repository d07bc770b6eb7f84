// The Eulerian remap of the moved state back onto the fixed grid.
#pragma once

#include <array>

#include "phase.hpp"

namespace remap {

// The remap of the given step as its five phases: the face field to face
// fluxes (and delta_ke cleared), the x, y and z sweeps in the order that
// the step number selects (step modulo 6: 0 x y z, 1 y z x, 2 z x y,
// 3 x z y, 4 z y x, 5 y x z), and the fluxes back to the field.
std::array<quor3d::Phase, 5> phases(int step);

// Runs those phases. Leaves delta_ke filled when rke is set (zero
// otherwise) and vx1, vy1, vz1 stale; cv1 keeps the Lagrangian step's
// volumes, which no longer describe the state.
// Collective over comm: every process calls it with the same step.
void eulerian_remap(const int& step);

// Returns the kinetic energy that the remap took from each interior cell
// (the negative part of delta_ke) to it as specific internal energy, then
// refills the ghost layers of energy. Collective over comm.
void energy_correction();

}  // namespace remap
