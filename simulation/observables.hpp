// Synthetic TRACE observables: the emission measure rho^2 of every interior
// cell weighted by the temperature response of the 171, 195 and 284
// channels, the emission-weighted velocity and rho^2 itself, each averaged
// over fixed intervals of simulation time and written to numbered files
// beside the text log "observables.log".
//
// Observables file data_dir/NNNN.q3d_obs (native byte order, no markers;
// N = nx_global ny_global nz_global, S = nx_global + ny_global + nz_global):
//   bytes 0..11   nx_global, ny_global, nz_global   (4-byte integers)
//   bytes 12..15  8, the bytes per real
//   bytes 16..23  time at which the file was written
//   then xb_global(1..nx_global), yb_global(1..ny_global), zb_global(1..nz_global)
//   24 bytes left unwritten (zero), so that the data start at initialdisp,
//   where the snapshot's do
//   from initialdisp = 48 + 8 S: seven blocks of N doubles, x fastest:
//   trace171, trace195, trace284, vx, vy, vz, rho^2.
// The file ends at 48 + 8 S + 56 N bytes.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "array.hpp"

namespace observables {

// Called by the main loop when obs is set: obs_setup once after the step-0
// output, obs_store after the output of every pass, obs_close at the end.
// All three are called on every process; obs_store is collective over comm
// whenever a file falls due.
void obs_setup();
void obs_store();
void obs_close();

inline constexpr double temp0 = 1.0e8;    // kelvin per code temperature unit, over gamma - 1
inline constexpr double cadence = 5.0;    // simulation time between two files
inline constexpr int response_points = 81;  // 1.0e4 K to 1.0e8 K, twenty points per decade
inline constexpr int max_observables_number = 9999;  // the name has four digits

// The responses' temperature grid on the scale of log10(energy): its lowest
// point and its width (4 decades).
struct ResponseGrid {
    double temp_min;
    double temp_span;
};
ResponseGrid response_grid(double gamma);

// Row (1..81) of the response tables for a cell of specific internal energy
// `energy`: the nearest grid point, halves away from zero, clamped to the
// grid. The factor is 81 and no 1 is added, so the lowest grid temperature
// gives 0 and so 1, the middle 40.5 and so 41. A non-finite position (an
// energy of zero or below) gives 1.
inline int response_index(double energy, const ResponseGrid& g)
{
    const double x = response_points * (std::log10(energy) - g.temp_min) / g.temp_span;
    double k = std::round(x);
    k = k >= response_points ? response_points : k;
    k = k <= 0.0 ? 1.0 : k;
    k = std::isfinite(x) ? k : 1.0;
    return static_cast<int>(k);
}

// Response of channel 0 (171), 1 (195) or 2 (284) at row 1..81.
double response(int channel, int row);

// When the files fall due; the same on every process.
struct Schedule {
    int number = 1;              // number of the next file
    double next_time = cadence;  // time at which it falls due
    double previous_time = 0.0;  // start of the current averaging interval
};
inline Schedule schedule;

// The schedule of a run whose first step starts at `start_time`: the first
// due time is the first multiple of the cadence after it, the interval
// starts there, and the number continues from the due times already passed,
// so a restarted run never replaces the files of the run before it.
Schedule schedule_from(double start_time);

// The seven sums of the current interval over this process's cells 1..n, in
// the order of the files' blocks; allocated from obs_setup to obs_close.
std::array<quor3d::Array3*, 7> sums();

// The log of a restart, before anything else of the run is written:
// keeps the earlier run's lines up to its last entry at or before the
// restart time (sd::time), drops the entries after it and a torn last
// line, and says how many it dropped. Process 0; the rest return.
void continue_log();

// data_dir/NNNN.q3d_obs, or nothing for a number the four digits cannot hold.
std::optional<std::string> observables_name(int number);
std::string log_name();

}  // namespace observables
