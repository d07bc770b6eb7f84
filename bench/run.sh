#!/usr/bin/env bash
# Builds the optimised configuration and runs the benchmarks. Repetitions
# are interleaved, so that the figures of a shared machine see the same load.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

build="$root/build-bench"
build_tree "$build" -DCMAKE_BUILD_TYPE=Release -DQUOR3D_BUILD_TESTS=OFF -DQUOR3D_BUILD_PLUGIN=OFF
"$build/bench/bench_stencil" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true
mpiexec --oversubscribe -n 8 "$build/bench/bench_halo"
mpiexec -n 1 "$build/bench/bench_obs" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
