// The Lagrangian step and the resistivity model that the main loop calls
// before it.
#pragma once

namespace movestep {

void eta_calc();
void lagrangian_step();

}  // namespace movestep
