// The snapshot file: its name, its layout and its writer, which the restart
// reader shares; and the steps by which every shared file of a run (a
// snapshot, an observables file, a snapshot's companion) is made whole.
//
// Snapshot layout, read by the restart and by the reader plug-in:
#pragma once

#include <mpi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "view.hpp"

namespace snapshot {

//   bytes 0..11   nx_global, ny_global, nz_global   (4-byte integers)
//   bytes 12..15  8, the bytes per real
//   bytes 16..23  time
//   then xb_global(0..nx_global), yb_global(0..ny_global), zb_global(0..nz_global)
//   from initialdisp = 48 + 8 (nx_global + ny_global + nz_global): eleven
//   blocks of (nx_global+1)(ny_global+1)(nz_global+1) doubles, x fastest:
//   rho, temperature, vx, vy, vz, bx, by, bz, parallel_current,
//   perp_current, eta_perp. Element (i, j, k) of a block is element (i, j, k)
//   of the array whatever its staggering. Native byte order, no markers.

inline constexpr int max_snapshot_number = 9999;  // the name has four digits
inline constexpr int header_bytes = 24;             // cell counts, precision word, time
inline constexpr int block_count = 11;

// Bytes of a whole snapshot of the global grid.
std::int64_t file_bytes();

// The part of this process's node block 0..n that it alone holds in the
// file, per axis x, y, z: a plane shared with the block below belongs to
// the lower block.
struct Section {
    int lower[3];
    int upper[3];
    int count() const { return (upper[0] - lower[0] + 1) * (upper[1] - lower[1] + 1) * (upper[2] - lower[2] + 1); }
};
Section own_section();

// data_dir/NNNN.qqqd, or nothing for a number the four digits cannot hold.
std::optional<std::string> snapshot_name(int number);

// Writes snapshot `number` collectively (every process, same call). True when
// every process's part reached the file; false everywhere otherwise. The
// number must have a name (snapshot_name). A `fingerprint` receives the
// fingerprint of the blocks written (below), the same on every process.
// `held`: the whole file stays under its partial name, for commit_files to
// give it its name together with its companion.
bool write_snapshot(int number, std::uint64_t* fingerprint = nullptr, bool held = false);

// The blocks a restart reads back: density to bz.
inline constexpr int restored_blocks = 8;

// This process's share of a snapshot's fingerprint: of the nodes of its
// section in block `block` (1 density .. 8 bz), `values` indexed as the
// process indexes its node block. Each node adds a mix of its place in the
// file and its bits, so the sum over the processes (modulo 2^64) is the same
// on every process grid, and another snapshot gives another sum.
std::uint64_t fingerprint_part(int block, const Section& section, quor3d::View3<const double> values);
// The sum of every process's part. Collective over comm.
std::uint64_t fingerprint_total(std::uint64_t part);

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
// the same answer everywhere. finish_new_file is close_new_file without
// the rename: true when the whole file stands under its partial name.
// commit_files gives files that finish_new_file left whole their names, one
// after the other in the order given, on process 0 alone, so that a kill
// at any moment leaves each earlier file named whenever a later one is:
// where one rename fails, the files already renamed and the partial files
// go, and it returns the name that could not be given (empty when all
// were, the same everywhere). discard_partial removes a partial file.
std::string partial_name(const std::string& name);
bool open_new_file(const std::string& name, MPI_File& file, int& ok);
void write_header(MPI_File file, const std::vector<unsigned char>& header, int& ok);
void write_own_block(MPI_File file, const double* data, int count, int& ok);
bool close_new_file(const std::string& name, MPI_File& file, int ok);
bool finish_new_file(const std::string& name, MPI_File& file, int ok);
std::string commit_files(const std::vector<std::string>& names);
void discard_partial(const std::string& name);

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x);

// The checksum of the first `bytes` bytes of `path` (a multiple of 8):
// with w_k the k-th 8-byte word in native order, S = sum over k of
// mix(k ^ mix(w_k)) modulo 2^64, and the checksum mix(S + bytes). Each
// process reads a share of the file. `extra` adds mix(k ^ mix(w)) for words
// that are to follow the file's bytes, {k, w} each, as though they stood
// there (they count in `bytes`). The same on every process; 0 with `read`
// false where a share could not be read. Collective over comm.
struct Word {
    std::uint64_t index, value;
};
std::uint64_t file_checksum(const std::string& path, std::int64_t bytes, const std::vector<Word>& extra, bool& read);

// True when an MPI read or write returned success and moved `expected`
// elements of `type` (counted in elements: a block's byte count may exceed
// an int).
bool transferred(int result, const MPI_Status& status, MPI_Datatype type, int expected);

}  // namespace snapshot
