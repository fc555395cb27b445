#!/usr/bin/env bash
# Installs what it needs (setup-deps.sh: system packages and the project's
# virtual environment .venv), builds the host backend (module and C++ suite)
# into build/host and runs every test: the C++ suite under CTest and each
# test binary whole, then pytest in .venv against the freshly built module.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/host"
jobs="$(nproc)"

stage() { echo "== $1 ($(date +%T))"; }

stage "dependencies"
bash "$root/scripts/setup-deps.sh"
source "$root/scripts/python-tools.sh"

stage "configure host backend"
cmake -S "$root" -B "$build" -G Ninja -DSORVEL_BACKEND=host -DSORVEL_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
stage "build host backend"
cmake --build "$build" -j "$jobs"

stage "C++ tests (ctest)"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

# CTest gives every test its own process; running each binary whole as well
# catches process-wide state that one test leaves for the next.
stage "C++ test binaries, each as one process"
for binary in "$build"/cpp_tests/sorvel_*_tests; do
  if ! log="$("$binary" 2>&1)"; then
    printf '%s\n' "$log"
    echo "FAILED: $binary run as one process"
    exit 1
  fi
done

stage "Python tests (pytest)"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q -p no:cacheprovider "$root/tests"
stage "done"
