// What `include_neutrals` costs: whole steps of the program's main loop on
// the atmosphere of the example deck (its domain, periodic sides, closed
// bottom and top, no field), once without and once with the neutral
// fraction, which the loop computes before the time step and again after
// the remap. Each measurement starts again from the fresh atmosphere, so
// both modes step through the same states, and the two modes take turns,
// so that a shared machine's load falls on both alike. Reports the median
// time per step of each mode, their ratio and the neutral fraction's own
// time per call.
//
//   bench_neutrals [NXxNYxNZ or cells per axis, default 24x24x48] [steps, default 30] [repetitions, default 5]
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_state.hpp"
#include "boundary.hpp"
#include "emergence.hpp"
#include "movestep.hpp"
#include "quor3d.hpp"
#include "remap.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"

namespace {

struct Measurement {
    double per_step = 0.0;      // wall seconds per whole step
    double per_fraction = 0.0;  // wall seconds per call of the neutral fraction
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

Measurement steps_from_fresh_atmosphere(bool neutrals, int steps)
{
    sd::include_neutrals = neutrals;
    sd::time = 0.0;
    sd::xi_n.fill(0.0);
    sd::p_visc.fill(0.0);
    start_fields::equilibrium();
    boundary::boundary_conditions();
    quor3d::apply_density_floor();

    double fraction = 0.0;
    int calls = 0;
    auto neutral_fraction = [&] {
        const double t0 = MPI_Wtime();
        emergence::neutral_fraction();
        fraction += MPI_Wtime() - t0;
        ++calls;
    };
    MPI_Barrier(sd::comm);
    const double t0 = MPI_Wtime();
    for (int i = 1; i <= steps; ++i) {
        // The order of the program's main loop (no open faces, no rke).
        movestep::resistivity_and_time_step();
        movestep::lagrangian_step();
        remap::eulerian_remap(i);
        if (sd::include_neutrals) neutral_fraction();
        quor3d::apply_density_floor();
    }
    MPI_Barrier(sd::comm);
    const double wall = MPI_Wtime() - t0;
    // The call inside resistivity_and_time_step is not timed on its own;
    // the one after the remap stands for both.
    return {wall / steps, calls > 0 ? fraction / calls : 0.0};
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    quor3d::set_flush_to_zero();
    const char* grid = argc > 1 ? argv[1] : "24x24x48";
    const auto cells = quor3d_bench::parse_grid(grid);
    const int steps = argc > 2 ? std::atoi(argv[2]) : 30;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    if (!cells || steps < 1 || repetitions < 1) {
        std::fprintf(stderr, "usage: bench_neutrals [NXxNYxNZ or cells per axis] [steps >= 1] [repetitions >= 1]\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    quor3d_bench::make_box(*cells);
    quor3d_bench::open_run_folder();

    steps_from_fresh_atmosphere(true, 2);  // pages every array in
    std::vector<double> off, on, fraction;
    for (int r = 0; r < repetitions; ++r) {
        off.push_back(steps_from_fresh_atmosphere(false, steps).per_step);
        const Measurement m = steps_from_fresh_atmosphere(true, steps);
        on.push_back(m.per_step);
        fraction.push_back(m.per_fraction);
    }
    quor3d_bench::close_run_folder();
    if (sd::rank == 0) {
        const double a = median(off), b = median(on);
        std::printf("%d x %d x %d cells on %d processes, %d steps from the fresh atmosphere, median of %d:\n",
                    sd::nx_global, sd::ny_global, sd::nz_global, sd::nproc, steps, repetitions);
        std::printf("  include_neutrals = F: %.3f s (%.2f ms a step)\n", a * steps, 1e3 * a);
        std::printf("  include_neutrals = T: %.3f s (%.2f ms a step), %.1f times as long\n", b * steps, 1e3 * b, b / a);
        std::printf("  neutral fraction: %.2f ms a call, two calls a step\n", 1e3 * median(fraction));
    }
    MPI_Finalize();
    return 0;
}
