#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (every array index
# bounds-checked) and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_tree "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR3D_CHECKED=ON -DQUOR3D_BUILD_BENCH=OFF
cd "$root/build-test"
ctest --output-on-failure -j "$(nproc)"
