// The Lagrangian step and the resistivity and partial-ionisation physics
// that the main loop calls around it.
#pragma once

namespace movestep {

void eta_calc();
void neutral_fraction();
void perpendicular_resistivity();
void lagrangian_step();
void newton_relax();

}  // namespace movestep
