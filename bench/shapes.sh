#!/usr/bin/env bash
# Whole steps on blocks of many shapes, one process each, against the 64^3
# cube: cell-steps per second and peak bytes per element of the block's
# arrays, each also as a ratio to the cube's. Every shape runs about the same
# number of cell-steps.
#
#   bench/shapes.sh [rounds, default 3] [bench_step ...]
#
# With several bench_step programs (say, of two trees) every shape runs each
# of them in turn, round after round, so that the load of a shared machine
# falls on all alike; the figures are the medians of the rounds. Without
# one, the optimised tree is built and its bench_step used.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

rounds="${1:-3}"
shift || true
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    build="$root/build-bench"
    build_tree "$build" -DCMAKE_BUILD_TYPE=Release -DQUOR3D_BUILD_TESTS=OFF -DQUOR3D_BUILD_PLUGIN=OFF
    programs=("$build/bench/bench_step")
fi

shapes=(64x64x64 512x4x512 1024x4x256 256x32x32 4x4x4096 8x8x4096 20000x4x4 1024x1024x4)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for shape in "${shapes[@]}"; do
    IFS=x read -r nx ny nz <<< "$shape"
    steps=$(( (1 << 21) / (nx * ny * nz) ))
    [ "$steps" -ge 2 ] || steps=2
    for ((r = 0; r < rounds; ++r)); do
        for p in "${!programs[@]}"; do
            mpiexec --bind-to none -n 1 "${programs[$p]}" "$shape" "$steps" >> "$out/$p-$shape.txt"
        done
    done
done

# Median of the rounds' rates; the peak memory is the same in every round
# but for the kernel's pages, so its median too.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rate() { sed -n 's/.*: \([0-9.e+-]*\) zone-cycles\/s/\1/p' "$1" | median; }
bytes() { sed -n 's/.*cell, \([0-9.]*\) bytes per element.*/\1/p' "$1" | median; }

for p in "${!programs[@]}"; do
    echo "${programs[$p]} (median of $rounds):"
    cube_rate=$(rate "$out/$p-64x64x64.txt")
    cube_bytes=$(bytes "$out/$p-64x64x64.txt")
    printf '  %-12s %16s %18s %14s %16s\n' block "cell-steps/s" "bytes per element" "time vs cube" "memory vs cube"
    for shape in "${shapes[@]}"; do
        r=$(rate "$out/$p-$shape.txt")
        b=$(bytes "$out/$p-$shape.txt")
        awk -v s="$shape" -v r="$r" -v b="$b" -v cr="$cube_rate" -v cb="$cube_bytes" \
            'BEGIN { printf "  %-12s %16.3e %18.0f %13.2fx %15.2fx\n", s, r, b, cr / r, b / cb }'
    done
done
