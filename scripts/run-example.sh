#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and runs the example
# deck on 4 processes in a fresh run folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_tree "$root/build" -DCMAKE_BUILD_TYPE=Release -DQUOR3D_BUILD_TESTS=OFF -DQUOR3D_BUILD_BENCH=OFF \
    -DQUOR3D_BUILD_PLUGIN=OFF

run="$root/run/example-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run"
cp "$root/examples/input.deck" "$run/input.deck"
cd "$run"
mpiexec --oversubscribe -n 4 "$root/build/simulation/quor3d"
echo
echo "Output of the example run is in $run/Data"
