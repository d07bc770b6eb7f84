// A snapshot's companion, data_dir/NNNN.resume: what a continuation needs,
// beyond what the snapshot holds, to go on exactly as the run it continues
// would have gone on. Written beside every snapshot at the end of the step
// that wrote the snapshot under a partial name, synced, and named before
// the snapshot is (snapshot::commit_files): a snapshot never stands without
// its companion. No reader takes it for a snapshot or an observables file.
//
// Layout (native byte order, no markers):
//   bytes 0..95   Header (below)
//   then the viscous and Ohmic heating totals of every block of the writing
//   run's process grid, two doubles per block, x fastest in the grid
//   from byte 96 + 16 P (P blocks): the specific internal energy and the
//   shock-viscosity pressure as the run held them, each a global cell
//   array over -1..n+2 along every axis, x fastest ((nx+4)(ny+4)(nz+4)
//   doubles each); then, when the header says so, the seven sums of the
//   observables' current interval, nx ny nz doubles each, in the order of
//   the observables files; then, for every open face the header names
//   (x lower, x upper, y lower, ..., z upper), the layers of rho, vx, vy,
//   vz, vx1, vy1, vz1, bx, by, bz beyond it: each the global array of those layers along
//   the face normal and of the array's whole extent, ghost layers included,
//   across it, x fastest; then likewise, for every other face the header
//   names, the layers of bx, by, bz beyond it;
//   last, 16 bytes: the fingerprint of the deck settings the run held (all
//   but restart, restart_snapshot, t_end, nsteps, nprocx, nprocy, nprocz
//   and data_dir), and the checksum (snapshot::file_checksum) of every byte
//   before the checksum.
#pragma once

#include <cstdint>
#include <string>

namespace continuation {

struct Header {
    char magic[8];                 // "quor3dC2"
    std::int32_t cells[3];         // global cell counts
    std::int32_t processes[3];     // the writing run's process grid, x, y, z
    double time;                   // the snapshot's time
    std::uint64_t fingerprint;     // of the snapshot's blocks (snapshot::fingerprint_part)
    std::int64_t step;             // the step that wrote the snapshot
    double next_snapshot_time;     // when the next snapshot falls due
    std::int32_t next_snapshot;    // its number
    std::int32_t observables;      // 1: the observables' sums follow
    std::int32_t obs_number;       // the observables' schedule
    std::int32_t open_faces;       // bit 2 axis + upper: the layers beyond that open face follow;
                                   // bit 6 + 2 axis + upper: the field's beyond that other face
    double obs_next_time;
    double obs_previous_time;
};
static_assert(sizeof(Header) == 96, "the companion's header is 96 packed bytes");

// data_dir/NNNN.resume of snapshot `number`.
std::string companion_name(int number);

// Writes the companion of snapshot `number`, whose fingerprint is
// `fingerprint`, from the state at the end of step `step`. True when the
// whole file stands under its name; the same answer everywhere. Collective.
bool write_companion(int number, std::uint64_t fingerprint, std::int64_t step);

// For a restart from a snapshot that holds a field (read by restart_data,
// with `fingerprint` the fingerprint of its blocks): where the snapshot's
// companion matches it (whole by its length and checksum, written with this
// deck's settings, and with this snapshot: same grid, time, blocks and next
// snapshot number), takes the energy, the shock-viscosity pressure, the
// heating totals, the step and the snapshot schedule from it, and keeps its
// observables' sums for resume_observables; ends the job, changing nothing,
// when that state holds values no run can have. Otherwise (missing,
// damaged, other settings, another snapshot's) the run continues from the
// snapshot alone, and the restart notes say why. Collective.
void resume(std::uint64_t fingerprint);

// After the start-up's boundary pass of an exact continuation: the field
// beyond the faces that are not open as the continued run held it.
void resume_ghosts();

// After obs_setup of an exact continuation: the observables' schedule and
// sums as the continued run held them, where its companion holds them.
void resume_observables();

}  // namespace continuation
