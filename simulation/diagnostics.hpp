// What paces and records a run: the time step, the energy totals, the
// snapshot files, the run log lines and the energy history.
#pragma once

namespace diagnostics {

void set_dt();
void output_routines(const int& step);
void energy_correction();

}  // namespace diagnostics
