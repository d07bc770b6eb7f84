#!/usr/bin/env bash
# Builds the optimised configuration and runs the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/env.sh"
"$root/scripts/install-deps.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUOR3D_BUILD_TESTS=OFF -DQUOR3D_BUILD_PLUGIN=OFF
cmake --build "$build" -j "$(nproc)"
"$build/bench/bench_stencil" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
if [ -x "$build/bench/bench_halo" ]; then
    mpiexec --oversubscribe -n 8 "$build/bench/bench_halo"
fi
