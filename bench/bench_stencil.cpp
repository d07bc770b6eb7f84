// Stencil kernels over a block with ghost layers, in the forms the code can
// take: through the array class, through views, and on raw restrict
// pointers. The views must cost nothing against the raw pointers.
//
// 1. A seven-point stencil over 128^3, one array in and one out: the array
//    class against a raw pointer.
// 2. A kernel reading six arrays and writing two, at 32^3 and 128^3, in
//    three forms: `Array3` objects reached through globals, with a shared
//    time step (the modules' form before views); the same loop on views
//    and scalars passed by value; the same on raw restrict pointers.
//
// What g++ 12 says of the kernels of 2 (-O3 -march=native -fopt-info-vec-all):
//   six_two_globals, the x loop:
//     bench_stencil.cpp:120:31: missed: couldn't vectorize loop
//     bench_stencil.cpp:123:29: missed: not vectorized: complicated access pattern.
//     (the data pointers and strides of the arrays and the time step are
//     reloaded after every store)
//   six_two_views, the x loop of for_block inlined into it:
//     view.hpp:201:30: optimized: loop vectorized using 64 byte vectors
//     view.hpp:201:30: optimized: loop vectorized using 32 byte vectors  (the remainder)
//   six_two_raw:
//     bench_stencil.cpp:152:31: optimized: loop vectorized using 64 byte vectors
//     bench_stencil.cpp:152:31: optimized: loop vectorized using 32 byte vectors  (the remainder)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "array.hpp"
#include "view.hpp"

namespace {

constexpr int n = 128;

void fill(double* p, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) p[i] = 1.0 + 1e-3 * static_cast<double>(i % 977);
}

void cell_updates(benchmark::State& state, int cells)
{
    state.counters["cell_updates_per_s"] = benchmark::Counter(static_cast<double>(cells) * cells * cells,
                                                              benchmark::Counter::kIsIterationInvariantRate);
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
    cell_updates(state, n);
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
    cell_updates(state, n);
}

// --- six arrays in, two out --------------------------------------------------

// The fields of the kernel, as the modules hold them: globals with one ghost
// layer, and a shared time step.
namespace fields {
quor3d::Array3 a, b, c, r, u, w, o1, o2;
double dt = 0.0;
double idx = 0.0, idy = 0.0, idz = 0.0;
}  // namespace fields

void make_fields(int cells)
{
    using namespace fields;
    for (quor3d::Array3* f : {&a, &b, &c, &r, &u, &w, &o1, &o2}) {
        f->allocate("f", {-1, -1, -1}, {cells + 1, cells + 1, cells + 1});
        fill(f->data(), f->size());
    }
    dt = 1e-3;
    idx = idy = idz = static_cast<double>(cells);
}

void finish(benchmark::State& state, int cells)
{
    for (quor3d::Array3* f : {&fields::a, &fields::b, &fields::c, &fields::r, &fields::u, &fields::w,
                              &fields::o1, &fields::o2})
        f->deallocate();
    cell_updates(state, cells);
}

__attribute__((noinline)) void six_two_globals(int cells)
{
    using namespace fields;
    for (int k = 1; k <= cells; ++k)
        for (int j = 1; j <= cells; ++j)
            for (int i = 1; i <= cells; ++i) {
                o1(i, j, k) = u(i, j, k) - dt * ((a(i + 1, j, k) - a(i, j, k)) * idx +
                                                 (b(i, j + 1, k) - b(i, j, k)) * idy) / r(i, j, k);
                o2(i, j, k) = w(i, j, k) - dt * (c(i, j, k + 1) - c(i, j, k)) * idz * (a(i, j, k) + b(i, j, k));
            }
}

using quor3d::View3;

__attribute__((noinline)) void six_two_views(View3<const double> a, View3<const double> b, View3<const double> c,
                                             View3<const double> r, View3<const double> u, View3<const double> w,
                                             View3<double> o1, View3<double> o2, double dt, double idx, double idy,
                                             double idz, int cells)
{
    quor3d::for_block({1, cells, 1, cells, 1, cells}, [=](int i, int j, int k) {
        o1(i, j, k) = u(i, j, k) - dt * ((a(i + 1, j, k) - a(i, j, k)) * idx +
                                         (b(i, j + 1, k) - b(i, j, k)) * idy) / r(i, j, k);
        o2(i, j, k) = w(i, j, k) - dt * (c(i, j, k + 1) - c(i, j, k)) * idz * (a(i, j, k) + b(i, j, k));
    });
}

// All arrays share one shape, so one pair of strides serves them.
__attribute__((noinline)) void six_two_raw(const double* __restrict a, const double* __restrict b,
                                           const double* __restrict c, const double* __restrict r,
                                           const double* __restrict u, const double* __restrict w,
                                           double* __restrict o1, double* __restrict o2, std::ptrdiff_t sy,
                                           std::ptrdiff_t sz, double dt, double idx, double idy, double idz,
                                           int cells)
{
    for (int k = 1; k <= cells; ++k)
        for (int j = 1; j <= cells; ++j) {
            const std::ptrdiff_t row = sy * j + sz * k;
            for (int i = 1; i <= cells; ++i) {
                const std::ptrdiff_t e = row + i;
                o1[e] = u[e] - dt * ((a[e + 1] - a[e]) * idx + (b[e + sy] - b[e]) * idy) / r[e];
                o2[e] = w[e] - dt * (c[e + sz] - c[e]) * idz * (a[e] + b[e]);
            }
        }
}

void six_two_array3(benchmark::State& state)
{
    const int cells = static_cast<int>(state.range(0));
    make_fields(cells);
    for (auto _ : state) {
        six_two_globals(cells);
        benchmark::ClobberMemory();
    }
    finish(state, cells);
}

void six_two_view(benchmark::State& state)
{
    using namespace fields;
    using quor3d::cview;
    using quor3d::view;
    const int cells = static_cast<int>(state.range(0));
    make_fields(cells);
    for (auto _ : state) {
        six_two_views(cview(a), cview(b), cview(c), cview(r), cview(u), cview(w), view(o1), view(o2), dt, idx, idy,
                      idz, cells);
        benchmark::ClobberMemory();
    }
    finish(state, cells);
}

void six_two_restrict(benchmark::State& state)
{
    using namespace fields;
    const int cells = static_cast<int>(state.range(0));
    make_fields(cells);
    for (auto _ : state) {
        six_two_raw(a.element_zero(), b.element_zero(), c.element_zero(), r.element_zero(), u.element_zero(),
                    w.element_zero(), o1.element_zero(), o2.element_zero(), a.stride(1), a.stride(2), dt, idx, idy,
                    idz, cells);
        benchmark::ClobberMemory();
    }
    finish(state, cells);
}

}  // namespace

// On a shared machine other work only ever slows a repetition down: the
// fastest repetition is the figure to compare (run with
// --benchmark_repetitions, pinned to one core).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(stencil_array)->Unit(benchmark::kMillisecond)->MinTime(1.0)->ComputeStatistics("min", fastest);
BENCHMARK(stencil_raw)->Unit(benchmark::kMillisecond)->MinTime(1.0)->ComputeStatistics("min", fastest);
BENCHMARK(six_two_array3)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->ComputeStatistics("min", fastest);
BENCHMARK(six_two_view)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->ComputeStatistics("min", fastest);
BENCHMARK(six_two_restrict)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->ComputeStatistics("min", fastest);
BENCHMARK_MAIN();
