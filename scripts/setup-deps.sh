#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need,
# as root on a Debian 12 machine: the system packages (compiler, OpenMP,
# GoogleTest, Vulkan, Python 3.11 with its headers, venv and pip), then a
# virtual environment in .venv of the clone holding the Python dependencies
# of requirements-dev.txt. Nothing is installed into the system interpreter.
# Idempotent: a second run only checks (the pip step reruns only when
# requirements-dev.txt changed).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${SORVEL_VENV:-$root/.venv}"
say() { echo "-- setup: $*"; }

apt_pkgs=(g++ make libomp-dev libgtest-dev ca-certificates
          python3 python3-dev python3-venv python3-pip
          libvulkan-dev vulkan-tools mesa-vulkan-drivers glslc
          # the libraries the gmsh wheel (a benchmark peer) links against
          libglu1-mesa libgl1 libopengl0 libxcursor1 libxft2 libxinerama1 libxrender1 libfontconfig1)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  say "system packages present"
fi

# A Python 3.11 with its headers and venv: SORVEL_PYTHON when set, else
# python3 on PATH, else Debian's python3.11.
has_headers_and_venv() {
  "$1" - <<'PY' 2>/dev/null
import os, sys, sysconfig
ok = sys.version_info[:2] == (3, 11) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
import ensurepip, venv  # noqa: F401  (venv needs both)
sys.exit(0 if ok else 1)
PY
}
base=""
for candidate in ${SORVEL_PYTHON:-} "$(command -v python3 || true)" /usr/bin/python3.11; do
  [[ -n "$candidate" && -x "$candidate" ]] || continue
  if has_headers_and_venv "$candidate"; then base="$candidate"; break; fi
done
if [[ -z "$base" ]]; then
  echo "setup: no Python 3.11 with headers and venv found (set SORVEL_PYTHON to one)" >&2
  exit 1
fi

if [[ ! -x "$venv/bin/python3" ]] || ! "$venv/bin/python3" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
  say "making the virtual environment $venv from $base ($("$base" --version 2>&1))"
  rm -rf "$venv"
  "$base" -m venv "$venv"
else
  say "virtual environment $venv present ($("$venv/bin/python3" --version 2>&1))"
fi

stamp="$venv/.requirements-dev.sha256"
want="$(sha256sum "$root/requirements-dev.txt" | cut -d' ' -f1)"
if [[ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]]; then
  say "installing the Python dependencies into $venv (a few minutes on a fresh machine)"
  "$venv/bin/python3" -m pip install --disable-pip-version-check --progress-bar off -r "$root/requirements-dev.txt"
  echo "$want" > "$stamp"
else
  say "Python dependencies present"
fi
