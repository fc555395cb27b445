#!/usr/bin/env bash
# Compiles and links the cuda backend (device code for sm_86 as SASS and
# PTX). Nothing here can run it; without nvcc it is skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python-tools.sh"
build="$root/build/cuda"
nvcc_bin="$(command -v nvcc || true)"
[[ -z "$nvcc_bin" && -x /usr/local/cuda/bin/nvcc ]] && nvcc_bin=/usr/local/cuda/bin/nvcc
if [[ -z "$nvcc_bin" ]]; then
  echo "cuda backend skipped: nvcc not found (install a CUDA toolkit to build it)"
  exit 0
fi
cmake -S "$root" -B "$build" -G Ninja -DSORVEL_BACKEND=cuda -DCMAKE_CUDA_COMPILER="$nvcc_bin" \
      -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "cuda backend built: $(ls "$build"/python/Sorvel_DP*.so)"
