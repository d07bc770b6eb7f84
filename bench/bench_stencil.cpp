// Seven-point stencil over a 128^3 block with one ghost layer: through the
// array class against the same loop on a raw pointer. The class must cost
// nothing measurable in the optimised build.
#include <benchmark/benchmark.h>

#include <vector>

#include "array.hpp"

namespace {

constexpr int n = 128;

void fill(double* p, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) p[i] = 1.0 + 1e-3 * static_cast<double>(i % 977);
}

void stencil_array(benchmark::State& state)
{
    quor3d::Array3 in("in", {-1, -1, -1}, {n + 1, n + 1, n + 1});
    quor3d::Array3 out("out", {-1, -1, -1}, {n + 1, n + 1, n + 1});
    fill(in.data(), in.size());
    for (auto _ : state) {
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                    out(i, j, k) = in(i, j, k) * -6.0 + in(i - 1, j, k) + in(i + 1, j, k) + in(i, j - 1, k) +
                                   in(i, j + 1, k) + in(i, j, k - 1) + in(i, j, k + 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["cell_updates_per_s"] =
        benchmark::Counter(static_cast<double>(n) * n * n, benchmark::Counter::kIsIterationInvariantRate);
}

void stencil_raw(benchmark::State& state)
{
    constexpr std::ptrdiff_t m = n + 2;  // with one ghost layer on each side
    std::vector<double> in_v(m * m * m, 0.0), out_v(m * m * m, 0.0);
    fill(in_v.data(), in_v.size());
    const double* in = in_v.data() + 1 + m + m * m;  // element (0, 0, 0)
    double* out = out_v.data() + 1 + m + m * m;
    for (auto _ : state) {
        for (std::ptrdiff_t k = 0; k < n; ++k)
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                const double* c = in + j * m + k * m * m;
                double* o = out + j * m + k * m * m;
                for (std::ptrdiff_t i = 0; i < n; ++i)
                    o[i] = c[i] * -6.0 + c[i - 1] + c[i + 1] + c[i - m] + c[i + m] + c[i - m * m] + c[i + m * m];
            }
        benchmark::DoNotOptimize(out_v.data());
        benchmark::ClobberMemory();
    }
    state.counters["cell_updates_per_s"] =
        benchmark::Counter(static_cast<double>(n) * n * n, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(stencil_array)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(stencil_raw)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
