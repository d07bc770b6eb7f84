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
// creating it where it is missing, through a lock on lock_name() that the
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

// Ends the start-up of a run that cannot go on, on every process alike (all
// must call it together): the reason (unless empty) goes to the run log, the ready
// free-format `console_line` to the console, the run's files are closed and
// the job ends with a failure status.
[[noreturn]] void stop_start_up(const std::string& log_message, const std::string& console_line);

}  // namespace run_files
