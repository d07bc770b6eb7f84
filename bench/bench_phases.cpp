// The whole step of the program, phase by phase, on the example atmosphere
// with the flux tube (as bench_step), at a given global cube size on however
// many processes mpiexec starts. For every phase: its time per step (wall
// clock, and processor time, which others' jobs on a shared machine disturb
// less) and the whole-block passes it makes (the points its loops visit over
// the cells of the block, counted by the block loops in this build only), so
// that the memory traffic of a step can be traced to the phases that make
// it. Also reports cell updates (zone-cycles) per second of the whole step.
// No files are written, so the output phases do not appear.
//
//   bench_phases [cells per axis, default 64, or NXxNYxNZ] [timed steps, default 20] [resistive: 0 or 1, default 0]
#include <mpi.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_state.hpp"
#include "boundary.hpp"
#include "emergence.hpp"
#include "movestep.hpp"
#include "outflowbc.hpp"
#include "quor3d.hpp"
#include "remap.hpp"
#include "shared_data.hpp"
#include "timestep.hpp"
#include "view.hpp"

#ifndef QUOR3D_COUNT_PASSES
#error "bench_phases counts passes through the block loops: build it with QUOR3D_COUNT_PASSES"
#endif

namespace {

struct Tally {
    std::string name;
    double seconds = 0.0;
    double cpu_seconds = 0.0;  // this process's processor time: on a shared machine, less of others' load
    double points = 0.0;
};

double cpu_time()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

class Phases {
public:
    // Runs f as the phase `name`, adding its time and visited points.
    template <typename F>
    void run(const std::string& name, F f)
    {
        Tally& t = find(name);
        const double p0 = quor3d::visited_points;
        const double c0 = cpu_time();
        const double t0 = MPI_Wtime();
        f();
        t.seconds += MPI_Wtime() - t0;
        t.cpu_seconds += cpu_time() - c0;
        t.points += quor3d::visited_points - p0;
    }
    void clear()
    {
        for (Tally& t : tallies_) t.seconds = t.cpu_seconds = t.points = 0.0;
    }
    std::vector<Tally>& tallies() { return tallies_; }

private:
    Tally& find(const std::string& name)
    {
        for (Tally& t : tallies_)
            if (t.name == name) return t;
        tallies_.push_back({name});
        return tallies_.back();
    }
    std::vector<Tally> tallies_;
};

// One step of the main loop as the program takes it, the Lagrangian step
// and the remap through their own lists of phases.
void step(Phases& s, int n)
{
    s.run("eta_calc", movestep::eta_calc);
    if (sd::include_neutrals) s.run("neutral_fraction", emergence::neutral_fraction);
    if (sd::partially_ionized) s.run("perpendicular_resistivity", emergence::perpendicular_resistivity);
    s.run("set_dt", timestep::set_dt);
    for (const quor3d::Phase& phase : movestep::phases()) s.run(std::string("lagrangian: ") + phase.name, phase.run);

    for (const quor3d::Phase& phase : remap::phases(n)) s.run(std::string("remap: ") + phase.name, phase.run);

    if (sd::rke) s.run("energy_correction", remap::energy_correction);
    if (sd::any_open)
        s.run("open_bcs and boundary_conditions", [] {
            outflowbc::open_bcs();
            boundary::boundary_conditions();
        });
    if (sd::include_neutrals) s.run("neutral_fraction", emergence::neutral_fraction);
    if (sd::newton_cooling) s.run("newton_relax", emergence::newton_relax);
    s.run("density floor", quor3d::apply_density_floor);
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    const quor3d_bench::WholeSteps run = quor3d_bench::start_whole_steps(argc, argv);
    const int steps = run.steps;
    const bool resistive = argc > 3 && std::atoi(argv[3]) != 0;
    sd::resistivemhd = resistive;
    if (resistive) {
        sd::eta_background = 1.0e-3;
        sd::j_max = 1.0e10;
    }

    Phases phases;
    for (int i = 1; i <= 2; ++i) step(phases, i);  // pages every array in
    phases.clear();
    MPI_Barrier(sd::comm);
    const double t0 = MPI_Wtime();
    for (int i = 3; i < 3 + steps; ++i) step(phases, i);
    MPI_Barrier(sd::comm);
    const double wall = MPI_Wtime() - t0;

    // The slowest process's time per phase; the passes are the same on all.
    std::vector<Tally>& tallies = phases.tallies();
    std::vector<double> local, slowest(2 * tallies.size());
    for (const Tally& t : tallies) local.push_back(t.seconds);
    for (const Tally& t : tallies) local.push_back(t.cpu_seconds);
    MPI_Reduce(local.data(), slowest.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_MAX, 0, sd::comm);
    if (sd::rank == 0) {
        const std::size_t count = tallies.size();
        const double block = static_cast<double>(sd::nx) * sd::ny * sd::nz;
        std::printf("%s cells on %d processes (%dx%dx%d), %d steps%s, %.3f s: %.3e zone-cycles/s\n",
                    run.label.c_str(), sd::nproc, sd::nprocx, sd::nprocy, sd::nprocz, steps,
                    resistive ? ", resistive" : "", wall, run.count() * steps / wall);
        std::printf("%-46s %12s %8s %12s %8s\n", "phase", "ms per step", "share", "cpu ms", "passes");
        double total_time = 0.0, total_cpu = 0.0, total_passes = 0.0;
        for (std::size_t s = 0; s < count; ++s) total_time += slowest[s];
        for (std::size_t s = 0; s < count; ++s) {
            const double passes = tallies[s].points / block / steps;
            total_passes += passes;
            total_cpu += slowest[count + s];
            std::printf("%-46s %12.3f %7.1f%% %12.3f %8.2f\n", tallies[s].name.c_str(), 1e3 * slowest[s] / steps,
                        100.0 * slowest[s] / total_time, 1e3 * slowest[count + s] / steps, passes);
        }
        std::printf("%-46s %12.3f %7.1f%% %12.3f %8.2f\n", "whole step", 1e3 * total_time / steps, 100.0,
                    1e3 * total_cpu / steps, total_passes);
    }
    quor3d_bench::close_run_folder();
    MPI_Finalize();
    return 0;
}
