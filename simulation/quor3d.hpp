// The main program: start-up, the main time loop and the close-down.
#pragma once

namespace quor3d {

// Raises every element of rho below the floor, ghost layers included; NaN
// compares false and stays NaN.
void apply_density_floor();

// Switches the processor to flush-to-zero and denormals-are-zero.
void set_flush_to_zero();

// The state the main loop starts from: the atmosphere of a fresh run, or
// the snapshot of a restart with its reference temperature rebuilt and the
// flux tube added. Collective over comm.
void initial_state();

// Ends a pass (start-up or step `step` of this run) that wrote a snapshot:
// writes its companion, which holds the state as the pass leaves it for the
// next step, and names the two files; then logs the pass's snapshot and
// final lines. Collective over comm.
void complete_output(int step);

// The whole life of one run on this process; returns the exit status.
int run();

}  // namespace quor3d
