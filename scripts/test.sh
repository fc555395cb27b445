#!/usr/bin/env bash
# Builds the host backend (module and C++ suite) and runs every test: the C++
# suite under CTest, then pytest against the freshly built module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python-tools.sh"
build="$root/build/host"
jobs="$(nproc)"

stage() { echo "== $1 ($(date +%T))"; }

stage "configure host backend"
cmake -S "$root" -B "$build" -G Ninja -DSORVEL_BACKEND=host -DSORVEL_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
stage "build host backend"
cmake --build "$build" -j "$jobs"

stage "C++ tests (ctest)"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

stage "Python tests (pytest)"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q -p no:cacheprovider "$root/tests"
stage "done"
