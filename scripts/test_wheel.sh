#!/usr/bin/env bash
# Tests the release wheel as shipped: installs it into a fresh virtual environment, checks that the
# installed extension resolves every library but glibc's inside the wheel's own library folder, and
# runs the Python tests against that installation (not the build tree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
wheel=${1:?usage: scripts/test_wheel.sh dist/quorvex-VERSION-cp313-cp313-manylinux_*.whl}
wheel=$(realpath "$wheel")

venv=$root/build/wheel-venv
base_python=$("$root/.venv/bin/python" -c 'import sys; print(sys._base_executable)')
rm -rf "$venv"
"$base_python" -m venv "$venv"
py=$venv/bin/python
"$py" -m pip install -q --disable-pip-version-check -r requirements-dev.txt "$wheel" 2>&1 | grep -v '^WARNING: Location' || true

extension=$("$py" -c 'import quorvex; print(quorvex.__file__)')
case "$extension" in "$venv"/*) ;; *) echo "quorvex imported from $extension, not the wheel" >&2; exit 1 ;; esac
libs_dir=$(dirname "$extension")/quorvex.libs
echo "installed: $extension"

# glibc's own libraries come from the system; anything else must be the wheel's copy.
glibc='^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|libanl\.so\.1)$'
foreign=$(ldd "$extension" | awk -v glibc="$glibc" -v libs="$libs_dir/" '
  { name = $1; sub(/^.*\//, "", name) }
  name ~ glibc { next }
  $2 == "=>" && index($3, libs) == 1 { next }
  { print }')
if [ -n "$foreign" ]; then
  echo "libraries not from the wheel:" >&2; echo "$foreign" >&2; exit 1
fi
echo "ldd: every library but glibc's resolves in $libs_dir"

QUORVEX_TESTING_DIR="$root/build/tests/tests/cpp/python_ext" "$py" -m pytest tests/python -q -p no:cacheprovider
