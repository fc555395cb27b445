# Sourced by the build and test scripts: puts the project's virtual
# environment (.venv in the clone, made by setup-deps.sh) first on PATH, so
# that python3, pip, cmake and ninja are the environment's.
_sorvel_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SORVEL_VENV="${SORVEL_VENV:-$_sorvel_root/.venv}"
if [[ ! -x "$SORVEL_VENV/bin/python3" ]]; then
  echo "no virtual environment at $SORVEL_VENV: run bash scripts/setup-deps.sh first" >&2
  return 1 2>/dev/null || exit 1
fi
PATH="$SORVEL_VENV/bin:$PATH"
export PATH SORVEL_VENV
unset _sorvel_root
