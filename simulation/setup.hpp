// Start-up steps around the process grid: defaults, derived settings, the run
// log and energy history, the grid, and the restart reader.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace setup {

void minimal_init();
void after_control();
void initialise_arrays();
void open_files();
void close_files();
void grid();
void stretch_x();
void stretch_y();
void stretch_z();
// Reads the restart snapshot into the state and its time, or ends the job
// (every process alike) when it is not a regular file, does not match the
// deck or holds no usable state. Sets restored_field. Collective over comm.
void restart_data();

// True after restart_data when any element of the snapshot's bx, by or bz
// blocks is not zero: the snapshot is a run to be continued, not an
// atmosphere awaiting its flux tube. The same on every process.
inline bool restored_field = false;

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

// Continues the energy history of a restart from the snapshot's time (the
// present sd::time): keeps the header and the whole records up to the first
// one that is torn or lies after that time, drops the rest and says how
// much it dropped. A history without its header ends the job. Collective.
void continue_energy_history();

// Holds the data directory for the life of this process (process 0 only),
// creating it where it is missing, through a lock on lock_name() that the
// system releases when the process ends, however it ends. False, with a
// message naming the directory, when another run holds it; where the file
// system cannot lock, says so and returns true.
bool hold_data_dir();
std::string lock_name();

// Ends the start-up of a run that cannot go on, on every process alike (all
// must call it together): the reason goes to the run log and the ready
// free-format `console_line` to the console, the run's files are closed and
// the job ends with a failure status.
[[noreturn]] void stop_start_up(const std::string& log_message, const std::string& console_line);

// The run log and the energy history, open on process 0 only from
// open_files to close_files.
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

}  // namespace setup
