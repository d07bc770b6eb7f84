// Ending the job on an error, from one process or from all of them alike.
#pragma once

#include <string>

namespace job_stop {

// Exit status of every stop on an error: a failed run must never look like
// a successful one to the shell or the batch system.
inline constexpr int failure_status = 1;

// Ends the whole job from one process (MPI_Abort on the world communicator)
// with a non-zero status, after flushing what this process has written.
[[noreturn]] void abort_job();

// Ends the job where every process has met the same failure (a record that
// could not be made, a time step that cannot drive the step): process 0
// prints `line` and aborts the whole job; the others wait for that, so that
// none of them runs on into a collective call alone. Collective over comm.
[[noreturn]] void end_run(const std::string& line);

// Ends the job where every process of the world has met the same failure,
// before the process grid exists: process 0 aborts the whole job; the
// others wait for that, so that none of them runs on or prints anything of
// its own. Collective over MPI_COMM_WORLD.
[[noreturn]] void end_everywhere();

// Writes out what this process has put to the console and to C streams.
void flush_all();

// Stops this process at once, by default with a non-zero status, without
// finalising MPI (after a failure the launcher then ends the other processes
// of the job).
[[noreturn]] void stop_process(int status = failure_status);

}  // namespace job_stop
