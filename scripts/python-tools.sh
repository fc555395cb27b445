# Sourced by the build and test scripts: puts the project's virtual
# environment (.venv in the clone, made by setup-deps.sh) first on PATH, so
# that python3, pip, cmake and ninja are the environment's. Without one (a
# hand build on a machine set up otherwise) the running python3's script
# directory goes first instead, as before, with a warning.
_sorvel_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SORVEL_VENV="${SORVEL_VENV:-$_sorvel_root/.venv}"
if [[ -x "$SORVEL_VENV/bin/python3" ]]; then
  PATH="$SORVEL_VENV/bin:$PATH"
else
  echo "python-tools: no virtual environment at $SORVEL_VENV (bash scripts/setup-deps.sh makes it);" \
       "using $(command -v python3)" >&2
  PATH="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
fi
export PATH SORVEL_VENV
unset _sorvel_root
