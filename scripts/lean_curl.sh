#!/usr/bin/env bash
# Builds the libcurl that quorvex links: a static, position-independent libcurl with only what the
# HTTP client uses (HTTP and HTTPS, HTTP/2 through nghttp2, OpenSSL, zstd, proxies), from Debian's
# own curl source package. The development build, the tests and the release wheel all link this one
# library, so the tests test what ships; Debian's libcurl would bring gnutls, LDAP, Kerberos, SSH,
# RTMP and more into the wheel.
#
# Installs into build/deps/libcurl (or $1) and prints nothing else on success. Built once: a stamp
# names the curl version and this script's hash, and a second run with both unchanged does nothing.
# The source comes through apt with a source list and state folders of our own, so the system's apt
# configuration and package lists stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

curl_version=8.14.1           # upstream version, from Debian 13's curl source package
debian_suite=trixie
prefix=${1:-$root/build/deps/libcurl}
work=$root/build/deps/curl-src
stamp="$curl_version $(sha256sum "$root/scripts/lean_curl.sh" | cut -d' ' -f1)"

log() { printf '[lean-curl] %s\n' "$*" >&2; }

if [ "$(cat "$prefix/.quorvex-stamp" 2>/dev/null)" = "$stamp" ] && [ -f "$prefix/lib/libcurl.a" ]; then
  exit 0
fi

# --- source: apt-get source with a private list and private state ---------------------------
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# The Debian archive the system's apt already uses, asked for the source package of another release.
system_archive() {
  {
    grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{for (i = 2; i <= NF; i++) print $i}'
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '{u = $2; if (u ~ /^\[/) for (i = 3; i <= NF; i++) if ($(i - 1) ~ /\]$/) { u = $i; break }; print u}'
  } | grep -v -- '-security' | grep -E '/debian/?$' | head -n 1
}
archive=$(system_archive) || true
[ -n "$archive" ] || { echo "no Debian archive found in the system's apt sources" >&2; exit 1; }
echo "deb-src $archive $debian_suite main" > "$apt_dir/sources.list"
: > "$apt_dir/status"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::State::status=$apt_dir/status" -o APT::Sandbox::User=root)
src=$work/curl-$curl_version
if [ ! -f "$src/.quorvex-complete" ]; then
  log "fetching Debian's curl $curl_version source ($debian_suite)"
  apt-get "${apt_opts[@]}" -qq update >/dev/null
  rm -rf "$src" "$work"/curl_*
  # The index may name a revision the mirror has already replaced: take the newest that downloads.
  fetched=0
  for v in $(apt-cache "${apt_opts[@]}" showsrc curl | awk '/^Version:/ {print $2}' | sort -rV); do
    case "$v" in "$curl_version"-*) ;; *) continue ;; esac
    if (cd "$work" && apt-get "${apt_opts[@]}" -qq source "curl=$v" >/dev/null 2>&1); then
      log "using curl $v"; fetched=1; break
    fi
  done
  [ $fetched = 1 ] || { echo "could not fetch Debian's curl $curl_version source" >&2; exit 1; }
  touch "$src/.quorvex-complete"
fi

# --- build -------------------------------------------------------------------------------------
log "building libcurl $curl_version (HTTP/HTTPS, HTTP/2, OpenSSL, zstd)"
build=$work/build
rm -rf "$build" "$prefix"
cmake_bin=$(command -v cmake)
"$cmake_bin" -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_VISIBILITY_PRESET=hidden \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
  -DCURL_DISABLE_INSTALL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_IPFS=ON \
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZSTD=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_USE_GSASL=OFF -DUSE_LIBRTMP=OFF -DENABLE_ARES=OFF \
  -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_OPENSSL_QUIC=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON \
  -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON \
  -DCURL_DISABLE_SRP=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_ALTSVC=ON \
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_FORM_API=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF >/dev/null
"$cmake_bin" --build "$build" -j2 >/dev/null
"$cmake_bin" --install "$build" >/dev/null
echo "$stamp" > "$prefix/.quorvex-stamp"
log "installed into $prefix"
