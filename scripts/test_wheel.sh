#!/usr/bin/env bash
# Tests the release wheel as shipped: installs it into a fresh virtual environment, checks that the
# installed extension needs no library but glibc's and libgcc_s (the wheel bundles none) and exports
# nothing but its module init functions (so its static OpenSSL cannot clash with Python's own _ssl),
# and runs the Python tests against that installation (not the build tree).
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
echo "installed: $extension"

# Every native library is linked in: the extension needs only glibc's libraries and libgcc_s (both
# allowed by every manylinux policy) from the system, and the wheel bundles none.
system_libs='^(libgcc_s\.so\.1|linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|libanl\.so\.1)$'
foreign=$(ldd "$extension" | awk -v system_libs="$system_libs" '
  { name = $1; sub(/^.*\//, "", name) }
  name ~ system_libs { next }
  { print }')
if [ -n "$foreign" ]; then
  echo "libraries beyond glibc's and libgcc_s:" >&2; echo "$foreign" >&2; exit 1
fi
bundled=$(dirname "$extension")/quorvex.libs
if [ -e "$bundled" ]; then
  echo "the wheel bundles libraries:" >&2; ls "$bundled" >&2; exit 1
fi
echo "ldd: the extension needs no library but glibc's and libgcc_s"

exported=$(nm -D --defined-only "$extension" | awk '{print $NF}' | grep -Ev '^(PyInit_[A-Za-z0-9_]+|_init|_fini)$' || true)
if [ -n "$exported" ]; then
  echo "the extension exports more than its module init functions:" >&2; echo "$exported" | head -n 20 >&2; exit 1
fi
echo "exports: the module init functions only"

QUORVEX_TESTING_DIR="$root/build/tests/tests/cpp/python_ext" "$py" -m pytest tests/python -q -p no:cacheprovider
