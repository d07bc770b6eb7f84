// Boundary set-up and the per-field boundary rules: halo exchange with the
// neighbouring processes, then the wall rules on faces of kind "other".
#pragma once

#include <memory>
#include <span>
#include <type_traits>

#include "haloswap.hpp"

namespace boundary {

// Work to run while an exchange's messages travel: a callable void(int)
// held by reference for the call it is passed to (a lambda that would not
// fit a std::function's own room would cost an allocation every step).
class Interior {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Interior>)
    Interior(F&& f)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, int part) { (*static_cast<std::remove_reference_t<F>*>(o))(part); })
    {}
    void operator()(int part) const { call_(object_, part); }

private:
    void* object_;
    void (*call_)(void*, int);
};

void set_boundary_conditions();
// The velocity damping, then refresh_ghost_layers.
void boundary_conditions();
// The ghost layers of the magnetic field, energy, density and velocity in
// one exchange, with their wall rules, and no damping: for a state damped
// already, such as a continued one.
void refresh_ghost_layers();
void bfield_bcs();
void energy_bcs();
void density_bcs();
void velocity_bcs();
// The half-step velocities vx1, vy1, vz1, which the Lagrangian step makes
// and reads and the remap then advects with.
void remap_v_bcs();
// remap_v_bcs with `interior(part)` run for part 0, 1, 2 while the
// messages of the three axes are in flight, for work that reads no ghost
// layer of vx1, vy1, vz1 nor any layer the wall rules set (on a wall, the
// no-slip rule zeroes the face layer too), and writes none of them.
void half_step_velocity_bcs_around(const Interior& interior);
// The first part of half_step_velocity_bcs_around (0, 1, 2) whose work may
// read the node layer of the face (axis, upper) as the call leaves it, or 3
// when only what follows the call may.
int half_step_face_final(int axis, bool upper);
// Several of the above in one exchange, as refresh_ghost_layers does.
// Its families make the largest refresh of any of these, for which the
// exchange's buffers are sized.
haloswap::Fields largest_refresh();
void bfield_energy_bcs();
// energy_bcs, density_bcs and velocity_bcs in one exchange, with
// `interior(part)` run as half_step_velocity_bcs_around runs it, for work
// that touches no ghost layer of those five arrays.
void energy_density_velocity_bcs_around(const Interior& interior);

}  // namespace boundary
