// Linear MHD waves travelling obliquely to the grid, and a decaying
// force-free field, in a periodic box below z = 0 (nothing relaxes),
// gravity and viscosity off: the starting states, the main loop's passes,
// and the errors against the exact solutions.
#pragma once

#include <array>
#include <vector>

namespace quor3d_test {

enum class Mode { fast, alfven, slow };

struct WaveSetup {
    Mode mode = Mode::fast;
    // The two axes the wave vector lies between (0 and 1: the x-y plane);
    // along the third nothing varies and two cells suffice.
    std::array<int, 2> plane{0, 1};
    int n = 16;                          // cells along each axis of the plane
    int across = 2;                      // cells along the third axis
    std::array<int, 3> procs{1, 1, 1};   // processes x, y, z
    bool warped = false;                 // cell widths varying smoothly along every axis
    double amplitude = 1.0e-5;           // of the largest velocity component
};

// Builds the state of the wave (collective), resistivity off, and keeps a
// copy of it for wave_error. Returns the period.
double make_wave(const WaveSetup& w);

// A force-free field (its current along it everywhere) in the box of `w`,
// at rest, uniform density and pressure, resistivity `eta` throughout.
// Returns its decay rate eta k^2. Keeps a copy for field_decay_error.
double make_force_free_field(const WaveSetup& w, double eta);

// Mean absolute difference of the face field from the starting field
// scaled by `factor`.
double field_decay_error(double factor);

// The main loop's passes until `t_end`, the last step shortened to end
// there (unless the resistive sub-cycle, which sets its own step, is on).
// Gives up (returns false) after three times the steps that the first
// step's length promises: a wave that grows shortens the steps, and the
// run would otherwise creep on.
bool run_until(double t_end);

// `steps` passes of the main loop (with the open faces' update, where there
// are open faces).
void run_steps(int steps);

// Sum over density, energy, velocity and field of the mean absolute
// difference from the starting state, over the amplitude.
double wave_error();

// rho, energy, velocities and field gathered in global order, one after the
// other: the same on every process.
std::vector<double> gathered_state();

}  // namespace quor3d_test
