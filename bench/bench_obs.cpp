// The per-step cost of the synthetic observables (obs_store's accumulation)
// and of Newton cooling (newton_relax), per cell, against a whole pass of
// the main loop's physics (eta_calc, set_dt, lagrangian_step,
// eulerian_remap, boundary_conditions) on the same 64^3 block of the
// stratified atmosphere, one process. Each reports cell updates per second.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_state.hpp"
#include "boundary.hpp"
#include "constants.hpp"
#include "emergence.hpp"
#include "movestep.hpp"
#include "observables.hpp"
#include "procgrid.hpp"
#include "remap.hpp"
#include "setup.hpp"
#include "shared_data.hpp"
#include "start_fields.hpp"
#include "timestep.hpp"

namespace {

constexpr int block = 64;

void atmosphere()
{
    quor3d_bench::make_box(block);
    start_fields::equilibrium();
    boundary::boundary_conditions();
    timestep::set_dt();
}

double cells() { return static_cast<double>(block) * block * block; }

void report(benchmark::State& state)
{
    state.counters["cell_updates_per_s"] = benchmark::Counter(cells(), benchmark::Counter::kIsIterationInvariantRate);
}

// Accumulation only: time stays short of the first due time.
void obs_store(benchmark::State& state)
{
    for (auto _ : state) {
        sd::time = 0.0;
        observables::obs_store();
    }
    report(state);
}

// Every cell of the block lies on its reference row, so the energy stays put
// and every call does the same work.
void newton_relax(benchmark::State& state)
{
    for (auto _ : state) emergence::newton_relax();
    report(state);
}

void step(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        movestep::resistivity_and_time_step();
        movestep::lagrangian_step();
        remap::eulerian_remap(++i);
        boundary::boundary_conditions();
    }
    report(state);
}

BENCHMARK(obs_store)->Unit(benchmark::kMillisecond);
BENCHMARK(newton_relax)->Unit(benchmark::kMillisecond);
BENCHMARK(step)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    atmosphere();
    // Flags first: a bad one ends the program, which must not leave the
    // folder behind.
    benchmark::Initialize(&argc, argv);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_obs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    sd::data_dir = dir.string();
    observables::obs_setup();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    observables::obs_close();
    std::filesystem::remove_all(dir);
    MPI_Finalize();
    return 0;
}
