#!/usr/bin/env bash
# Builds the optimised configuration and runs the benchmarks. Repetitions
# are interleaved, so that the figures of a shared machine see the same load.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

build="$root/build-bench"
build_tree "$build" -DCMAKE_BUILD_TYPE=Release -DQUOR3D_BUILD_TESTS=OFF -DQUOR3D_BUILD_PLUGIN=OFF
taskset -c 0 "$build/bench/bench_stencil" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true
mpiexec --oversubscribe -n 8 "$build/bench/bench_halo"
mpiexec -n 1 "$build/bench/bench_obs" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

# Whole steps: 64^3 on one process, 128^3 on eight, and eight independent
# one-process runs of 64^3 at the same time, whose summed rate is what the
# eight-process run would reach if it lost nothing to its exchanges.
# Unbound: one-process jobs started side by side would otherwise all be
# bound to the same core.
step="$build/bench/bench_step"
mpiexec --bind-to none -n 1 "$step" 64 20
# The same step phase by phase: time and whole-block passes of each phase,
# ideal and resistive, then on eight processes.
mpiexec --bind-to none -n 1 "$build/bench/bench_phases" 64 20
mpiexec --bind-to none -n 1 "$build/bench/bench_phases" 64 20 1
mpiexec --bind-to none --oversubscribe -n 8 "$build/bench/bench_phases" 128 10
# What include_neutrals costs a step: 24 x 24 x 48 cells of the example
# atmosphere, with and without the neutral fraction in turn.
mpiexec --bind-to none -n 1 "$build/bench/bench_neutrals"
# (echoed, not passed through tee /dev/stderr: with the output sent to a
# file, that would reopen and truncate the file)
parallel=$(mpiexec --bind-to none --oversubscribe -n 8 "$step" 128 10)
echo "$parallel"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in 1 2 3 4 5 6 7 8; do mpiexec --bind-to none -n 1 "$step" 64 20 > "$out/$i.txt" & done
wait
rate() { sed -n 's/.*: \([0-9.e+-]*\) zone-cycles\/s/\1/p' "$@"; }
independent=$(cat "$out"/*.txt | rate | awk '{ s += $1 } END { printf "%.3e", s }')
together=$(echo "$parallel" | rate)
echo "8 independent one-process runs of 64^3: $independent zone-cycles/s in all"
awk -v a="$together" -v b="$independent" \
    'BEGIN { printf "128^3 on 8 processes reaches %.1f%% of them\n", 100 * a / b }'

# Blocks of other proportions on one process against the 64^3 cube.
bash "$root/bench/shapes.sh" 3 "$step"
