// Whole steps of the program (resistivity and the time step, the Lagrangian
// step, the remap, the density floor) on the example atmosphere with the
// flux tube added, at a given global cube size on however many processes
// mpiexec starts, or on a grid of other proportions with the plain
// atmosphere (see bench_state.hpp). Reports zone-cycles per second (cells
// times steps over wall time), the share of the step each part takes, and
// the peak resident memory per cell and per element of the block's arrays,
// (nx + 5)(ny + 5)(nz + 5) with their ghost layers, less what the process
// held before it made the grid (the MPI library's own).
//
//   bench_step [cells per axis, default 64, or NXxNYxNZ] [timed steps, default 20]
#include <mpi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench_state.hpp"
#include "boundary.hpp"
#include "constants.hpp"
#include "movestep.hpp"
#include "procgrid.hpp"
#include "quor3d.hpp"
#include "remap.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"

namespace {

// Resident bytes of this process now.
double resident_bytes()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct Timer {
    double total = 0.0;
    template <typename F>
    void time(F f)
    {
        const double t0 = MPI_Wtime();
        f();
        total += MPI_Wtime() - t0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    const double before_grid = resident_bytes();
    const quor3d_bench::WholeSteps run = quor3d_bench::start_whole_steps(argc, argv);
    const int steps = run.steps;

    Timer control, lagrangian, remap;
    auto step = [&](int i) {
        control.time(movestep::resistivity_and_time_step);
        lagrangian.time(movestep::lagrangian_step);
        remap.time([i] {
            remap::eulerian_remap(i);
            quor3d::apply_density_floor();
        });
    };
    for (int i = 1; i <= 2; ++i) step(i);  // pages every array in
    control = lagrangian = remap = Timer{};
    MPI_Barrier(sd::comm);
    const double t0 = MPI_Wtime();
    for (int i = 3; i < 3 + steps; ++i) step(i);
    MPI_Barrier(sd::comm);
    const double wall = MPI_Wtime() - t0;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    const double local_cells = static_cast<double>(sd::nx) * sd::ny * sd::nz;
    const double elements = (sd::nx + 5.0) * (sd::ny + 5.0) * (sd::nz + 5.0);
    const double local[2] = {peak_bytes / local_cells, (peak_bytes - before_grid) / elements};
    double peak[2] = {0.0, 0.0};
    MPI_Reduce(local, peak, 2, MPI_DOUBLE, MPI_MAX, 0, sd::comm);
    quor3d_bench::close_run_folder();
    if (sd::rank == 0) {
        const double parts = control.total + lagrangian.total + remap.total;
        std::printf("%s cells on %d processes (%dx%dx%d), %d steps, %.3f s: %.3e zone-cycles/s\n", run.label.c_str(),
                    sd::nproc, sd::nprocx, sd::nprocy, sd::nprocz, steps, wall, run.count() * steps / wall);
        std::printf("  process 0: time step %.1f%%, Lagrangian step %.1f%%, remap %.1f%%\n",
                    100.0 * control.total / parts, 100.0 * lagrangian.total / parts, 100.0 * remap.total / parts);
        std::printf("  peak resident memory %.0f bytes per cell, %.0f bytes per element of the block's arrays "
                    "(largest over the processes)\n",
                    peak[0], peak[1]);
    }
    MPI_Finalize();
    return 0;
}
