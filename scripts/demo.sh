#!/usr/bin/env bash
# Installs the dependencies (setup-deps.sh) and the module (host backend)
# into the project's virtual environment .venv, then runs the demo with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
source "$root/scripts/python-tools.sh"
echo "-- demo: building and installing the module into $SORVEL_VENV (1 to 1.5 minutes on 8 cores)"
# -v shows the build's progress ([k/N] per compiled file); the whole log
# stays in build/pip-install.log.
mkdir -p "$root/build"
set +e
python3 -m pip install -v --disable-pip-version-check --no-build-isolation "$root" 2>&1 \
  | tee "$root/build/pip-install.log" | grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\]|Successfully installed'
status=${PIPESTATUS[0]}
set -e
if ((status)); then
  tail -n 40 "$root/build/pip-install.log"
  echo "demo: installing the module failed (exit $status; build/pip-install.log has the whole log)" >&2
  exit "$status"
fi
echo "-- demo: running examples/demo.py with $SORVEL_VENV/bin/python3 (about 5 minutes)"
cd "$root/examples" && python3 demo.py
