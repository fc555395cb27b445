# Sourced by the build scripts: puts the running Python's script directory
# (cmake and ninja from requirements-dev.txt) first on PATH.
PATH="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
export PATH
