// One Lagrangian step on a 64^3-cell block on one process, without and with
// the resistive sub-cycle (one pass, so the figure is the cost of a step
// plus one resistive sub-step with its resistivity and time-step update).
// Reports cell updates per second and nanoseconds per cell.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <cmath>
#include <numbers>

#include "bench_state.hpp"
#include "boundary.hpp"
#include "constants.hpp"
#include "movestep.hpp"
#include "procgrid.hpp"
#include "setup.hpp"
#include "shared_data.hpp"

namespace {

constexpr int block = 64;

// Periodic sides, walls at the bottom and the top; a smooth flow through a
// smooth atmosphere threaded by a sheared field.
void make_state()
{
    quor3d_bench::make_box(block, {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0});

    constexpr double k = std::numbers::pi;
    for (int iz = -1; iz <= sd::nz + 2; ++iz) {
        sd::t_ref(iz) = 1.0;
        for (int iy = -1; iy <= sd::ny + 2; ++iy)
            for (int ix = -1; ix <= sd::nx + 2; ++ix) {
                const double x = sd::xc(ix), y = sd::yc(iy), z = sd::zc(iz);
                sd::rho(ix, iy, iz) = 1.0 + 0.2 * std::cos(k * x) * std::cos(k * z);
                sd::energy(ix, iy, iz) = 1.5 + 0.3 * std::sin(k * y);
                sd::bx(ix, iy, iz) = 0.2 * std::tanh(4.0 * z);
                sd::by(ix, iy, iz) = 0.3 + 0.1 * std::cos(k * x);
                sd::bz(ix, iy, iz) = 0.05;
            }
    }
    for (int iz = -2; iz <= sd::nz + 2; ++iz)
        for (int iy = -2; iy <= sd::ny + 2; ++iy)
            for (int ix = -2; ix <= sd::nx + 2; ++ix) {
                const double x = sd::xb(ix), y = sd::yb(iy), z = sd::zb(iz);
                sd::vx(ix, iy, iz) = 0.1 * std::sin(k * x) * std::cos(k * y);
                sd::vy(ix, iy, iz) = -0.1 * std::cos(k * x) * std::sin(k * y);
                sd::vz(ix, iy, iz) = 0.05 * std::sin(k * z);
            }
    boundary::boundary_conditions();
}

void step(benchmark::State& state, bool resistive)
{
    sd::resistivemhd = resistive;
    sd::eta_background = 1.0e-4;
    sd::j_max = 1.0e10;
    movestep::eta_calc();
    for (auto _ : state) {
        // A short fixed step keeps the state (and so the work) the same in
        // every iteration; the resistive limit stays above it: one pass.
        sd::dt = 1.0e-5;
        sd::dtr = 1.0;
        movestep::lagrangian_step();
    }
    const double cells = static_cast<double>(sd::nx) * sd::ny * sd::nz;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells));
    // Seconds per cell of a step.
    state.counters["time_per_cell"] =
        benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void lagrangian_step_ideal(benchmark::State& state) { step(state, false); }
void lagrangian_step_resistive(benchmark::State& state) { step(state, true); }

BENCHMARK(lagrangian_step_ideal)->Unit(benchmark::kMillisecond);
BENCHMARK(lagrangian_step_resistive)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    make_state();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MPI_Finalize();
    return 0;
}
