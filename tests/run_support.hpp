// Helpers for tests that run the quor3d program itself under mpiexec, in a
// fresh folder with a deck made from the example deck.
//
// Such tests are plain processes (they are not started under mpiexec); the
// test registration passes the program, the launcher and the examples
// folder in QUOR3D_EXE, QUOR3D_MPIEXEC and QUOR3D_EXAMPLES.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quor3d_test {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;     // exit status of mpiexec
    std::string out;     // standard output
    std::string err;     // standard error
};

// The example deck's text.
std::string example_deck();

// The example deck with some keys given other values ("nx" -> "8", ...);
// keys of both blocks may be named. A key mapped to "" is dropped.
std::string deck_with(const std::map<std::string, std::string>& values);

// A new empty folder in the system's temporary directory, unique per call;
// removed with the others when the test program ends (kept after a failure
// when QUOR3D_KEEP_FAILED_RUNS is set).
fs::path fresh_dir(const std::string& label);

// Writes `deck` as input.deck in `dir` (unless deck is null) and runs quor3d
// there on `nprocs` processes; a positive `memory_limit_kb` limits the
// address space of the launcher and the program.
RunResult run_quor3d(const fs::path& dir, int nprocs, const std::string* deck, long memory_limit_kb = 0);
RunResult run_quor3d(const fs::path& dir, int nprocs, const std::string& deck, long memory_limit_kb = 0);

// A limit on the size of any file each process of the program writes
// (`blocks` of 512 bytes, set in the shell that starts each process). A
// process that writes beyond it is killed by SIGXFSZ, as a process killed
// while it writes; with `ignore_signal` the write fails instead (EFBIG), as
// on a full disk. Open MPI's shared-memory transport is turned off: its
// segments are files larger than any limit a test sets.
struct FileSizeLimit {
    long blocks = 0;
    bool ignore_signal = false;
    int only_rank = -1;  // >= 0: the limit holds for this process (MPI_COMM_WORLD rank) alone
};
RunResult run_quor3d(const fs::path& dir, int nprocs, const std::string& deck, const FileSizeLimit& limit);

// A run of the program started in the background, in a process group of its
// own so that it can be stopped as a whole.
struct BackgroundRun {
    int pid = -1;
    fs::path dir;
};
BackgroundRun start_quor3d(const fs::path& dir, int nprocs, const std::string& deck);
// Ends the run with SIGTERM (to its process group) and waits for it.
void stop(BackgroundRun& run);
// Ends one of the run's processes with SIGKILL, as a crashed node would,
// and waits for the launcher to end the rest; false when no process of
// the program was found. `world_rank` >= 0 chooses the process of that
// rank in MPI_COMM_WORLD, otherwise the newest.
bool kill_one_process(BackgroundRun& run, int world_rank = -1);

// Runs each of `runs` (each one run of the program in a folder of its own)
// with at most `at_once` of them at a time; the results in the same order.
std::vector<RunResult> run_concurrently(const std::vector<std::function<RunResult()>>& runs, int at_once);

// A probe program (the one QUOR3D_EXE names) that writes one byte file
// (*.bin) per process layout it runs, run on 1 process and then on each of
// `counts`, each in a fresh folder. Every file of the later runs must hold
// the bytes of the one-process run's `reference` file: `problems` names each
// failed run and each file that differs, `files` counts the files compared
// per process count.
struct LayoutRuns {
    std::vector<std::string> problems;
    std::map<int, int> files;
};
LayoutRuns run_layouts(const std::string& label, const std::string& reference, const std::vector<int>& counts);

// Removes the snapshots numbered after `number` in `data` and their
// companions, as a user does before restarting an earlier snapshot of a run.
void remove_snapshots_after(const fs::path& data, int number);

std::string read_text(const fs::path& file);
std::vector<std::uint8_t> read_bytes(const fs::path& file);
std::vector<std::string> read_lines(const fs::path& file);
std::vector<std::string> split_lines(const std::string& text);

}  // namespace quor3d_test
