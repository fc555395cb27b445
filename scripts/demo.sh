#!/usr/bin/env bash
# Installs the dependencies and the module (host backend), then runs the demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
cd "$root/examples" && python3 demo.py
