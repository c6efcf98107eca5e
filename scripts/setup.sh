#!/usr/bin/env bash
# Installs everything quorvex needs on a fresh Debian 12/13 machine and builds the package into
# .venv. Idempotent: with nothing changed, a second run only checks and takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

log() { printf '[setup] %s\n' "$*"; }

# --- Debian packages -------------------------------------------------------------------------
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

apt_updated=0
apt_install() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ $apt_updated = 0 ]; then as_root apt-get update -qq; apt_updated=1; fi
  log "apt-get install ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}'; }

# Boost >= 1.81: Debian 12 ships it as libboost1.81-dev beside its default 1.74.
boost=libboost-dev
if ! installed libboost-dev || ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' libboost-dev 2>/dev/null || echo 0)" ge 1.81; then
  if installed libboost1.81-dev; then boost=libboost1.81-dev
  else
    if [ $apt_updated = 0 ] && [ -z "$(candidate libboost-dev)" ]; then as_root apt-get update -qq; apt_updated=1; fi
    v=$(candidate libboost-dev)
    if [ -n "$v" ] && dpkg --compare-versions "$v" ge 1.81; then boost=libboost-dev; else boost=libboost1.81-dev; fi
  fi
fi

# OpenSSL, zstd, nghttp2, libidn2 and libcurl are built from Debian's source packages
# (scripts/lean_deps.sh: dpkg-dev unpacks them, perl configures OpenSSL).
apt_install g++ make pkg-config ninja-build git ca-certificates dpkg-dev perl \
  "$boost" libsimdjson-dev libgtest-dev clang nginx

# libFuzzer and the sanitizer runtimes belong to the installed clang's major version.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
apt_install "libclang-rt-${clang_major}-dev"
if apt-cache show "libfuzzer-${clang_major}-dev" >/dev/null 2>&1; then apt_install "libfuzzer-${clang_major}-dev"; fi

# --- CPython 3.13 and the virtual environment ------------------------------------------------
find_python() {
  local c
  for c in /root/.pyenv/versions/3.13.*/bin/python3.13 "${HOME:-/root}"/.pyenv/versions/3.13.*/bin/python3.13 \
           /usr/bin/python3.13 /usr/local/bin/python3.13 "$(command -v python3.13 || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  if ! py=$(find_python); then
    # Debian 13 packages 3.13; Debian 12 needs pyenv or a python3.13 on PATH.
    apt_install python3.13 || true
    py=$(find_python) || { echo "CPython 3.13 not found (tried pyenv and /usr/bin/python3.13)" >&2; exit 1; }
  fi
  # Debian's own interpreter needs its headers and venv support as separate packages.
  case "$py" in /usr/bin/*) apt_install python3.13-dev python3.13-venv ;; esac
  log "creating .venv with $py"
  rm -rf .venv
  "$py" -m venv .venv
fi
venv_py="$root/.venv/bin/python"

stamp_dir=.venv/.quorvex-stamps
mkdir -p "$stamp_dir"

reqs_hash=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp_dir/requirements" 2>/dev/null)" != "$reqs_hash" ]; then
  log "installing Python dependencies"
  "$venv_py" -m pip install -q --upgrade pip
  "$venv_py" -m pip install -q -r requirements-dev.txt
  echo "$reqs_hash" > "$stamp_dir/requirements"
fi

# --- The lean native libraries that every build links (built once, cached in build/deps) -----
PATH="$root/.venv/bin:$PATH" bash scripts/lean_deps.sh

# --- The package itself: rebuilt only when a build input changed ----------------------------
src_hash=$( ( (git ls-files -co --exclude-standard -- CMakeLists.txt cmake pyproject.toml src stubs 2>/dev/null \
              || find CMakeLists.txt cmake pyproject.toml src stubs -type f) | LC_ALL=C sort | xargs sha256sum
            cat build/deps/lean/.quorvex-stamp) | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp_dir/package" 2>/dev/null)" != "$src_hash" ] || ! "$venv_py" -c 'import quorvex' 2>/dev/null; then
  log "building and installing quorvex"
  export PATH="$root/.venv/bin:$PATH"
  "$venv_py" -m pip install -q --no-build-isolation --no-deps \
    --config-settings=build-dir=build/wheel --config-settings=cmake.define.QUORVEX_WERROR=ON .
  echo "$src_hash" > "$stamp_dir/package"
fi
log "ready: $venv_py"
