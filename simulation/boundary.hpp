// Boundary set-up and the per-field boundary rules: halo exchange with the
// neighbouring processes, then the wall rules on faces of kind "other".
#pragma once

namespace boundary {

void set_boundary_conditions();
void boundary_conditions();
void bfield_bcs();
void energy_bcs();
void density_bcs();
void velocity_bcs();
void remap_v_bcs();
// Two or three of the above in one exchange, as boundary_conditions does.
void bfield_energy_bcs();
void energy_density_velocity_bcs();

}  // namespace boundary
