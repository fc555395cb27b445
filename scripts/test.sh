#!/usr/bin/env bash
# Installs what it needs (setup-deps.sh: system packages and the project's
# virtual environment .venv), builds the host backend (module and C++ suite)
# into build/host and runs every test: the C++ suite under CTest and each
# test binary whole, then pytest in .venv against the freshly built module.
#
# It prints what each stage costs (wall time), every test as it finishes and
# pytest's slowest tests, then the whole run's wall and CPU time.
# pytest runs in parallel processes (pytest-xdist), one per share of the CPUs
# this process may use, each limited to that share of threads.
# SORVEL_TEST_WORKERS sets the number of processes (1: no parallel processes).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/host"

started=$(date +%s)
stage_name="" stage_start=0
stage() {
  local now; now=$(date +%s)
  [[ -n "$stage_name" ]] && echo "== $stage_name took $((now - stage_start)) s"
  stage_name="$1" stage_start=$now
  echo "== $1 ($(date +%T))"
}
finish() {
  stage "done"
  echo "== wall time $(( $(date +%s) - started )) s; CPU time (user, system) of the shell, then of its children:"
  times
}

stage "dependencies"
bash "$root/scripts/setup-deps.sh"
source "$root/scripts/python-tools.sh"
# The CPUs this process may use (taskset, cgroup cpusets), not the machine's.
cpus="$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')"
jobs="$cpus"

stage "configure host backend"
cmake -S "$root" -B "$build" -G Ninja -DSORVEL_BACKEND=host -DSORVEL_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
stage "build host backend"
cmake --build "$build" -j "$jobs"

stage "C++ tests (ctest)"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error

# CTest gives every test its own process; running each binary whole as well
# catches process-wide state that one test leaves for the next.
stage "C++ test binaries, each as one process"
binaries=("$build"/cpp_tests/sorvel_*_tests)
if [[ ! -x "${binaries[0]}" ]]; then
  echo "FAILED: no C++ test binaries in $build/cpp_tests"
  exit 1
fi
for binary in "${binaries[@]}"; do
  if ! log="$("$binary" 2>&1)"; then
    printf '%s\n' "$log"
    echo "FAILED: $binary run as one process"
    exit 1
  fi
done

# Small scenes gain little from more threads, so on a larger machine each
# process takes two and more processes run; on 2-4 CPUs each takes one.
threads=$(( cpus >= 6 ? 2 : 1 ))
workers="${SORVEL_TEST_WORKERS:-$(( cpus / threads ))}"
(( workers >= 1 )) || workers=1
parallel=()
if (( workers > 1 )); then
  # worksteal: a process that runs out of tests takes queued ones from the
  # others, so the long rows of one file spread over the processes.
  parallel=(-n "$workers" --dist worksteal)
  threads=$(( cpus / workers > 1 ? cpus / workers : 1 ))
else
  threads="$cpus"
fi
stage "Python tests (pytest: $workers processes of $threads threads on $cpus CPUs)"
status=0
OMP_NUM_THREADS="$threads" PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m pytest -v -rfEsxX --durations=15 -p no:cacheprovider "${parallel[@]}" "$root/tests" || status=$?
if (( status == 5 )); then
  echo "FAILED: pytest collected no tests"
  exit 1
elif (( status )); then
  echo "FAILED: pytest exited with $status"
  exit "$status"
fi
finish
