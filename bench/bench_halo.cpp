// One boundary_conditions call on a periodic 64^3-cell block per process
// (every face exchanges), against one sweep that reads and writes every
// element of the primary fields (bx, by, bz, energy, rho, vx, vy, vz): the
// share of a step the ghost refresh costs. Run under mpiexec (8 processes
// for the reference figure); process 0 reports, each sample being the
// slowest process's time.
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "boundary.hpp"
#include "constants.hpp"
#include "haloswap.hpp"
#include "procgrid.hpp"
#include "setup.hpp"
#include "shared_data.hpp"

namespace {

constexpr int block = 64;
constexpr int samples = 60;

void make_state()
{
    MPI_Comm_size(MPI_COMM_WORLD, &sd::nproc);
    MPI_Comm_rank(MPI_COMM_WORLD, &sd::rank);
    setup::minimal_init();
    bool reverted = false;
    const auto zyx = procgrid::choose_process_counts(sd::nproc, {0, 0, 0}, reverted);
    sd::nx_global = block * zyx[2];
    sd::ny_global = block * zyx[1];
    sd::nz_global = block * zyx[0];
    sd::x_end = sd::y_end = sd::z_end = 1.0;
    sd::gamma = 5.0 / 3.0;
    sd::xbc_left = sd::xbc_right = sd::ybc_down = sd::ybc_up = sd::zbc_front = sd::zbc_back = constants::bc_periodic;
    boundary::set_boundary_conditions();
    procgrid::mpi_initialise();
    setup::after_control();
    setup::grid();
}

std::vector<quor3d::Array3*> primary_fields()
{
    return {&sd::bx, &sd::by, &sd::bz, &sd::energy, &sd::rho, &sd::vx, &sd::vy, &sd::vz};
}

void sweep()
{
    for (quor3d::Array3* a : primary_fields()) {
        double* p = a->data();
        const std::size_t n = a->size();
        for (std::size_t e = 0; e < n; ++e) p[e] = p[e] * 0.999999 + 1e-9;
    }
}

// Median and minimum over the samples of the slowest process's time, in ms.
struct Timing {
    double median, minimum;
};

Timing summary(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

// The slowest process's time of one call, in ms.
template <typename F>
double sample(F&& work)
{
    MPI_Barrier(sd::comm);
    const double t0 = MPI_Wtime();
    work();
    double local = MPI_Wtime() - t0, slowest = 0.0;
    MPI_Allreduce(&local, &slowest, 1, MPI_DOUBLE, MPI_MAX, sd::comm);
    return slowest * 1e3;
}

template <typename F>
Timing measure(F&& work)
{
    for (int w = 0; w < 3; ++w) work();
    std::vector<double> times;
    for (int s = 0; s < samples; ++s) times.push_back(sample(work));
    return summary(times);
}

// Two kinds of work sampled in turn, so that both see the same load of a
// shared machine; also the median of the per-pair ratios.
struct Pair {
    Timing a, b;
    double ratio;
};

template <typename A, typename B>
Pair measure_pair(A&& a, B&& b)
{
    for (int w = 0; w < 3; ++w) {
        a();
        b();
    }
    std::vector<double> ta, tb, ratios;
    for (int s = 0; s < samples; ++s) {
        ta.push_back(sample(a));
        tb.push_back(sample(b));
        ratios.push_back(ta.back() / tb.back());
    }
    std::sort(ratios.begin(), ratios.end());
    return {summary(ta), summary(tb), ratios[ratios.size() / 2]};
}

void report(const char* what, const Timing& t)
{
    if (sd::rank == 0) std::printf("%-34s median %9.3f ms   min %9.3f ms\n", what, t.median, t.minimum);
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    make_state();
    double v = 1.0;
    for (quor3d::Array3* a : primary_fields())
        for (std::size_t e = 0; e < a->size(); ++e) a->data()[e] = (v += 1e-3);
    if (sd::rank == 0)
        std::printf("%d processes (%d x %d x %d), %d^3 cells each, all faces periodic\n", sd::nproc, sd::nprocx,
                    sd::nprocy, sd::nprocz, block);

    const Pair both = measure_pair(boundary::boundary_conditions, sweep);
    report("boundary_conditions", both.a);
    report("  bfield_bcs", measure(boundary::bfield_bcs));
    report("  energy_bcs", measure(boundary::energy_bcs));
    report("  density_bcs", measure(boundary::density_bcs));
    report("  velocity_bcs", measure(boundary::velocity_bcs));
    report("sweep over the primary fields", both.b);
    if (sd::rank == 0)
        std::printf("boundary_conditions / sweep: %.2f (median of the ratios of %d pairs taken in turn), "
                    "%.2f (ratio of the minima)\n",
                    both.ratio, samples, both.a.minimum / both.b.minimum);
    MPI_Finalize();
    return 0;
}
