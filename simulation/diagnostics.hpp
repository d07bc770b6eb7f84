// What records a run: the energy totals, the snapshots on their schedule,
// the run log lines and the energy history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace diagnostics {

// Everything the run records after start-up (step 0) and after each step
// (`step` counts the steps of this run): run log block or banner, energy
// record, snapshots on their schedule and the final line. An exact
// continuation writes no record at start-up: the continued run wrote it.
// A snapshot is left whole under its partial name (output_state.written):
// it takes its name with its companion, and its run log line, with the
// final line, waits in output_state.pending for log_pending. Collective
// over comm.
void output_routines(const int& step);

// Writes the lines output_routines left pending to the run log and the
// console (process 0).
void log_pending();

// Magnetic, kinetic and internal energy of the whole domain, the same on
// every process. Collective over comm.
void energy_account(double& energy_b, double& energy_ke, double& energy_int);

// Writes the run log's parameter block (fresh run) or restart banner.
void output_log();

// Kept between calls of output_routines, identical on every process.
struct OutputState {
    double t1 = 0.0;      // simulation time at which the next snapshot falls due
    int output_file = 0;  // number of the next snapshot file
    int written = -1;     // number of the snapshot the last call wrote, -1 for none
    std::uint64_t written_fingerprint = 0;  // its fingerprint
    std::vector<std::string> pending;       // run log lines (process 0)
};
inline OutputState output_state;

struct OutputDecision {
    bool print_arrays = false;  // a snapshot is written in this call
    bool last_call = false;     // this is the last call of the run
};
// Decides whether this call writes a snapshot and whether it is the last,
// and moves the due time on by one interval when a snapshot was due.
OutputDecision io_test(int step);

// One energy-history record, stored as these eight doubles in this order.
struct EnergyRecord {
    double time;
    double max_curlb;
    double energy_b;
    double energy_ke;
    double energy_int;
    double sum_visc_heating;
    double sum_ohmic_heating;
    double max_eta_perp;
};
static_assert(sizeof(EnergyRecord) == 64, "an energy record is eight packed doubles");

}  // namespace diagnostics
