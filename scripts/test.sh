#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (every array index
# bounds-checked) and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/env.sh"
"$root/scripts/install-deps.sh"

build="$root/build-test"
jobs="$(nproc)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR3D_CHECKED=ON -DQUOR3D_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs"
