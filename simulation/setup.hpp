// Start-up steps around the process grid: defaults, derived settings, the run
// log and energy history, the grid, and the restart reader.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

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
void restart_data();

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
