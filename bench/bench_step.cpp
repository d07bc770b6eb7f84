// Whole steps of the program (resistivity and the time step, the Lagrangian
// step, the remap, the density floor) on the example atmosphere with the
// flux tube added, at a given global cube size on however many processes
// mpiexec starts. Reports zone-cycles per second (cells times steps over
// wall time), the share of the step each part takes, and the peak resident
// memory per cell.
//
//   bench_step [cells per axis, default 64] [timed steps, default 20]
#include <mpi.h>
#include <sys/resource.h>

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
    const auto [n, steps] = quor3d_bench::start_whole_steps(argc, argv);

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
    const double local_cells = static_cast<double>(sd::nx) * sd::ny * sd::nz;
    double bytes_per_cell = static_cast<double>(usage.ru_maxrss) * 1024.0 / local_cells, peak = 0.0;
    MPI_Reduce(&bytes_per_cell, &peak, 1, MPI_DOUBLE, MPI_MAX, 0, sd::comm);
    if (sd::rank == 0) {
        const double cells = static_cast<double>(n) * n * n;
        const double parts = control.total + lagrangian.total + remap.total;
        std::printf("%d^3 cells on %d processes (%dx%dx%d), %d steps, %.3f s: %.3e zone-cycles/s\n", n, sd::nproc,
                    sd::nprocx, sd::nprocy, sd::nprocz, steps, wall, cells * steps / wall);
        std::printf("  process 0: time step %.1f%%, Lagrangian step %.1f%%, remap %.1f%%\n",
                    100.0 * control.total / parts, 100.0 * lagrangian.total / parts, 100.0 * remap.total / parts);
        std::printf("  peak resident memory %.0f bytes per cell (largest over the processes)\n", peak);
    }
    MPI_Finalize();
    return 0;
}
