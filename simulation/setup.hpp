// Start-up steps around the process grid: defaults, derived settings, the
// grid, and the restart reader.
#pragma once

#include <cstdint>

namespace setup {

void minimal_init();
void after_control();
void initialise_arrays();
void grid();
void stretch_x();
void stretch_y();
void stretch_z();
// Reads the restart snapshot into the state and its time, or ends the job
// (every process alike) when it is not a regular file, does not match the
// deck or holds no usable state. Sets restored_field. Collective over comm.
void restart_data();

// The fingerprint of the snapshot's blocks (snapshot::fingerprint_part)
// after restart_data, the same on every process.
inline std::uint64_t restored_fingerprint = 0;

// The first value of a block that no state can hold: `index` its place in
// the block's global order, -1 for none.
struct Unusable {
    long long index = -1;
    double value = 0.0;
};
// The first of every process's first (`local`), the same everywhere.
// Collective over comm.
Unusable first_unusable(Unusable local);

// True after restart_data when any element of the snapshot's bx, by or bz
// blocks is not zero: the snapshot is a run to be continued, not an
// atmosphere awaiting its flux tube. The same on every process.
inline bool restored_field = false;

}  // namespace setup
