#!/usr/bin/env bash
# Builds the host backend with AddressSanitizer and UndefinedBehaviorSanitizer
# (its own build dir), runs the C++ suite and a sample of the Python suite,
# and fails on any sanitizer report.
#
#   tools/sanitize.sh [pytest arguments]    (default: the sample below, on
#                                            SANITIZE_JOBS workers)
#
# A report ends the process that meets it (halt_on_error, exit code 1), so
# the test, and with it this script, fails: pytest's capture swallows what a
# test writes to standard error, so a report that only printed would go
# unseen when its test passed. The script first checks, on a deliberate
# report inside a pytest test that captures its output, that it fails.
#
# Environment: SORVEL_VENV (default .venv), SANITIZE_BUILD (default
# build/sanitize), SANITIZE_JOBS (default 3), SANITIZE_CTEST_ARGS (extra
# ctest arguments, e.g. "-R Facade" to run part of the C++ suite).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${SORVEL_VENV:-$root/.venv}
python=$venv/bin/python3
build=${SANITIZE_BUILD:-$root/build/sanitize}
jobs=${SANITIZE_JOBS:-3}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-sanitize.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -g"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tools/ubsan.supp"
# The interpreter is not instrumented: the ASan runtime is preloaded for the
# module, and the interpreter's own allocations are not leak-checked. The C++
# runtime comes with it, so that ASan finds the __cxa_throw it intercepts
# (the interpreter itself does not load it).
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
run_pytest() {
  LD_PRELOAD=$preload "$python" -m pytest -q -p no:cacheprovider "$@"
}

# 1. A deliberate report (a misaligned read) in a library a captured test calls.
printf '%s\n' 'extern "C" int misaligned_read() {' '  alignas(8) char bytes[16] = {};' \
  '  volatile int* p = reinterpret_cast<int*>(bytes + 1);' '  return *p;' '}' >"$scratch/probe.cpp"
g++ $flags -shared -fPIC -o "$scratch/probe.so" "$scratch/probe.cpp"
printf '%s\n' 'import ctypes' 'def test_a_report_fails_the_run(capfd):' \
  "    ctypes.CDLL('$scratch/probe.so').misaligned_read()" >"$scratch/test_probe.py"
if (cd "$scratch" && run_pytest test_probe.py >"$scratch/probe.out" 2>&1); then
  echo "sanitize: a deliberate report inside a captured test did not fail the run" >&2
  cat "$scratch/probe.out" >&2
  exit 2
fi

# 2. Build.
cmake -S "$root" -B "$build" -G Ninja -DSORVEL_BACKEND=host -DSORVEL_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$python" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j"$jobs"

status=0
# 3. The C++ suite.
# shellcheck disable=SC2086  # word splitting of the extra arguments is meant
ctest --test-dir "$build" -j"$jobs" --output-on-failure ${SANITIZE_CTEST_ARGS:-} || status=1

# 4. A sample of the Python suite.
if [[ $# -eq 0 ]]; then
  set -- -n "$jobs" tests/test_simulator.py tests/test_argument_errors.py tests/test_pattern_helper.py \
    tests/test_simulator_limits.py
fi
(cd "$root" && PYTHONPATH="$build/python" run_pytest "$@") || status=1

if [[ $status -ne 0 ]]; then
  echo "sanitize: FAILED (a sanitizer report ends its process; pytest names the crashed test, and running" \
    "it again with -s shows the report)" >&2
  exit 1
fi
echo "sanitize: no reports"
