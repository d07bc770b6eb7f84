// Boundary set-up and the per-field boundary rules: halo exchange with the
// neighbouring processes, then the wall rules on faces of kind "other".
#pragma once

#include <functional>

namespace boundary {

void set_boundary_conditions();
void boundary_conditions();
void bfield_bcs();
void energy_bcs();
void density_bcs();
void velocity_bcs();
void remap_v_bcs();
// remap_v_bcs with `interior(part)` run for part 0, 1, 2 while the
// messages of the three axes are in flight, for work that reads no ghost
// layer of vx1, vy1, vz1 nor any layer the wall rules set (on a wall, the
// no-slip rule zeroes the face layer too), and writes none of them.
void remap_v_bcs_around(const std::function<void(int)>& interior);
// The first part of remap_v_bcs_around (0, 1, 2) whose work may read the
// node layer of the face (axis, upper) as the call leaves it, or 3 when only
// what follows the call may.
int remap_v_face_final(int axis, bool upper);
// Two or three of the above in one exchange, as boundary_conditions does.
void bfield_energy_bcs();
void energy_density_velocity_bcs();
// energy_density_velocity_bcs with `interior(part)` run as remap_v_bcs_around
// runs it, for work that touches no ghost layer of those five arrays.
void energy_density_velocity_bcs_around(const std::function<void(int)>& interior);

}  // namespace boundary
