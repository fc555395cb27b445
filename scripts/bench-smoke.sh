#!/usr/bin/env bash
# Runs every benchmark in bench/ at its smallest size, as a smoke check.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python-tools.sh"
shopt -s nullglob
for b in "$root"/bench/bench_*.py; do
  echo "-- $(basename "$b") --quick"
  PYTHONPATH="$root/build/host/python${PYTHONPATH:+:$PYTHONPATH}" python3 "$b" --quick
done
