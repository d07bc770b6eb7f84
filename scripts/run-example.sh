#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and runs the job the
# program exists for on 4 processes, in a fresh run folder: the atmosphere of
# examples/emergence.deck to its t_end, then a restart from its last snapshot,
# which inserts the flux tube, on to t = 36.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_tree "$root/build" -DCMAKE_BUILD_TYPE=Release -DQUOR3D_BUILD_TESTS=OFF -DQUOR3D_BUILD_BENCH=OFF \
    -DQUOR3D_BUILD_PLUGIN=OFF

run="$root/run/example-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run"
cp "$root/examples/emergence.deck" "$run/input.deck"
cd "$run"
mpiexec --oversubscribe -n 4 "$root/build/simulation/quor3d"

# The restart, as a user makes it: the same deck with the restart keys set.
last=$(ls Data/*.qqqd | sort | tail -n 1)
number=$((10#$(basename "$last" .qqqd)))
sed -i -e 's/^\( *restart *= *\)[^ #]*/\1T/' -e "s/^\( *restart_snapshot *= *\)[^ #]*/\1$number/" \
    -e 's/^\( *t_end *= *\)[^ #]*/\136.0/' input.deck
mpiexec --oversubscribe -n 4 "$root/build/simulation/quor3d"
echo
echo "Output of the example run is in $run/Data"
