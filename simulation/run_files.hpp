// The run's own files in the data directory: the lock by which one run
// holds the directory, the run log with the notes it repeats, and the energy
// history; and the end of a start-up that cannot go on, which closes them.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace run_files {

// Holds the data directory for the life of this process (process 0 only),
// creating it where a fresh run finds it missing, through a lock on lock_name() that the
// system releases when the process ends, however it ends. False, with a
// message naming the directory, when another run holds it, or when a fresh
// run finds the snapshots or observables files of an earlier run there;
// where the file system refuses to lock, says so and returns true. A
// directory that cannot be used at all is left to the writes that follow,
// which name their files.
bool hold_data_dir();
std::string lock_name();

// The run log and the energy history, open on process 0 only from
// open_files to close_files. A fresh run empties them; a restart continues
// them and ends the job when they do not exist.
void open_files();
void close_files();
inline std::ofstream run_log;
inline std::ofstream energy_history;
std::string run_log_name();
std::string energy_history_name();

// Appends one line (as given, plus its line end) to the run log. A failed
// write is reported with the file's name and ends the job: a run whose
// record is incomplete must not end with success.
void log_line(const std::string& line);
// Appends raw bytes to the energy history, with the same failure rule.
void write_energy_history(const void* bytes, std::size_t count);

// Continues the energy history of a restart from the snapshot's time (the
// present sd::time): keeps the header and the whole records up to the first
// one that lies after that time or is torn, drops the rest and says how
// much it dropped, and where the kept records end before that time, where
// the history has its gap. A history without its header ends the job.
// Collective.
void continue_energy_history();

// Says on the console that `name` could not be written and ends the job
// (process 0).
[[noreturn]] void report_write_failure(const std::string& name);

// Lines that say what a restart made of its snapshot and energy history:
// process 0 prints each on the console as it happens, and the run log's
// restart banner repeats them.
inline std::vector<std::string> restart_notes;
void note_restart(const std::string& line);

// Lines that say what the start-up made of the deck's grid and atmosphere
// where a user would not expect it (a stretched axis, an atmosphere the
// grid cannot hold): process 0 prints each on the console as it happens,
// and the run log repeats them after its parameter block or restart banner.
inline std::vector<std::string> start_notes;
void note_start(const std::string& line);

// Ends the start-up of a restart that cannot go on, on every process alike
// (all must call it together), changing nothing in the data directory: the
// ready free-format `console_line` goes to the console and to the deck
// report in the current folder, the run's files are closed unwritten and
// the job ends with a failure status.
[[noreturn]] void stop_start_up(const std::string& console_line);
// The same for a restart that has nothing to do, ending the job with
// success.
[[noreturn]] void end_start_up(const std::string& console_line);

// Refuses a restart from snapshot `number` at `time` (every process alike)
// when whole snapshots numbered after it stand in the data directory, of a
// run that went on from it: a continuation beside them would make one
// series of two runs. Names them, and the observables files of later times.
// Collective.
void refuse_later_snapshots(int number, double time);

}  // namespace run_files
