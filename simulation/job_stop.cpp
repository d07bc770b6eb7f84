/*
 * Each stop flushes this process's output first, because MPI_Abort and std::_Exit may end it
 * without the usual clean-up at exit.
 */
#include "job_stop.hpp"

#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "shared_data.hpp"

namespace job_stop {

void flush_all()
{
    std::cout.flush();
    std::cerr.flush();
    // A null argument flushes every open C output stream, not just stdout.
    std::fflush(nullptr);
}

void abort_job()
{
    flush_all();
    MPI_Abort(MPI_COMM_WORLD, failure_status);
    std::_Exit(failure_status);  // not reached: MPI_Abort does not return
}

void end_run(const std::string& line)
{
    if (sd::rank == 0) {
        std::cout << line << std::endl;
        abort_job();
    }
    // Holds the other processes until the abort by process 0 ends them.
    MPI_Barrier(sd::comm);
    abort_job();
}

void end_everywhere()
{
    if (sd::rank == 0) abort_job();
    MPI_Barrier(MPI_COMM_WORLD);  // never completes: process 0 does not join
    stop_process();
}

void stop_process(int status)
{
    flush_all();
    std::_Exit(status);
}

}  // namespace job_stop
