// What records a run: the energy totals, the snapshot files, the run log
// lines and the energy history.
#pragma once

#include <mpi.h>

#include <optional>
#include <string>
#include <vector>

namespace diagnostics {

// Everything the run records after start-up (step 0) and after each step:
// run log block or banner, energy record, snapshots on their schedule and
// the final line. Collective over comm.
void output_routines(const int& step);

// Magnetic, kinetic and internal energy of the whole domain, the same on
// every process. Collective over comm.
void energy_account(double& energy_b, double& energy_ke, double& energy_int);

// Writes the run log's parameter block (fresh run) or restart banner.
void output_log();

// Kept between calls of output_routines, identical on every process.
struct OutputState {
    double t1 = 0.0;      // simulation time at which the next snapshot falls due
    int output_file = 0;  // number of the next snapshot file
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

// --- snapshot file ---------------------------------------------------------
// The layout is read by the restart and by the reader plug-in:
//   bytes 0..11   nx_global, ny_global, nz_global   (4-byte integers)
//   bytes 12..15  8, the bytes per real
//   bytes 16..23  time
//   then xb_global(0..nx_global), yb_global(0..ny_global), zb_global(0..nz_global)
//   from initialdisp = 48 + 8 (nx_global + ny_global + nz_global): eleven
//   blocks of (nx_global+1)(ny_global+1)(nz_global+1) doubles, x fastest:
//   rho, temperature, vx, vy, vz, bx, by, bz, parallel_current,
//   perp_current, eta_perp. Element (i, j, k) of a block is element (i, j, k)
//   of the array whatever its staggering. Native byte order, no markers.
// A plane shared by two neighbouring blocks is written by the lower one only.

inline constexpr int max_snapshot_number = 9999;  // the name has four digits

// data_dir/NNNN.qqqd, or nothing for a number the four digits cannot hold.
std::optional<std::string> snapshot_name(int number);

// Writes snapshot `number` collectively (every process, same call). True when
// every process's part reached the file; false everywhere otherwise. The
// number must have a name (snapshot_name).
bool write_snapshot(int number);

// The header of snapshot and observables files: the global cell counts and
// the precision word 8 (4-byte integers), the time, then the global node
// coordinates from node `first_node` to the last along x, y and z.
std::vector<unsigned char> grid_header(int first_node);

// The steps of writing a new shared file `name`, each collective over comm
// except where said; `ok` collects this process's failures. The file is
// written under partial_name(name), which no reader takes for a snapshot or
// an observables file, and takes its final name only when whole.
// open_new_file removes a partial file of that name and opens a new one
// everywhere, or nowhere (false on every process). write_header: process 0
// writes `header` at byte 0. write_own_block: this process writes `count`
// doubles through the view it set (independent). close_new_file syncs and
// closes it and, when every process's part, the sync and the close
// succeeded, renames it to `name` (replacing an earlier file); otherwise it
// removes the partial file. True when the whole file stands under `name`,
// the same answer everywhere.
std::string partial_name(const std::string& name);
bool open_new_file(const std::string& name, MPI_File& file, int& ok);
void write_header(MPI_File file, const std::vector<unsigned char>& header, int& ok);
void write_own_block(MPI_File file, const double* data, int count, int& ok);
bool close_new_file(const std::string& name, MPI_File& file, int ok);

// True when an MPI write returned success and moved `expected` elements of
// `type` (counted in elements: a block's byte count may exceed an int).
bool wrote(int result, const MPI_Status& status, MPI_Datatype type, int expected);

}  // namespace diagnostics
