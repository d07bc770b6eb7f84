// The initial state: the stratified atmosphere, its reference temperature
// and the magnetic flux tubes.
#pragma once

namespace start_fields {

// Hydrostatic, field-free atmosphere with the two-piece temperature profile
// (linear below z = 0, constant 1 above), its reference temperature and a
// small vertical velocity perturbation. The density is integrated upward
// through the column of processes, so this is collective along z.
void equilibrium();
// The same atmosphere under its own name.
void reduced_atmosphere();
// The four-piece profile (a hot layer above z = 10) with its own bottom
// density and perturbation.
void full_atmosphere();

// Reference temperature of the local layers -1..nz+2 from the grid alone,
// for a restart, whose snapshot does not hold it.
void reduced_ref();
void full_ref();

// Adds a twisted flux tube along y at x = 0, z = -20 to the state in place,
// with the gas-pressure deficit that balances it; local to each process.
void twisted_tube();
// Adds four short twisted segments along the same axis to bx and bz.
void braided_tube();

}  // namespace start_fields
