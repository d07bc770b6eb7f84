// Partially ionised plasma physics and Newton cooling.
#pragma once

namespace emergence {

// Neutral fraction `xi_n` of every cell, ghost layers included, from the
// equation of state and the ionisation equilibrium. Ends the job when a
// cell's temperature bracket is inverted (energy not positive).
void neutral_fraction();

// Perpendicular (Cowling) resistivity `eta_perp` at the nodes 0..n, at most
// 10.
void perpendicular_resistivity();

void newton_relax();

}  // namespace emergence
