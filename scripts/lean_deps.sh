#!/usr/bin/env bash
# Builds the native libraries quorvex links, static and position-independent, from Debian's own
# source packages, each with only what quorvex uses:
#   OpenSSL  TLS 1.2/1.3 client and server (the tests' servers), no legacy algorithms, engines,
#            loadable modules, deprecated APIs, DTLS, QUIC, SRP, SSLv3 or compression; it never
#            reads an openssl.cnf, which would belong to the host's own OpenSSL
#   zstd     decompression only
#   nghttp2  the HTTP/2 library alone
#   libidn2  UTS #46 for URL hosts, with the small part of libunistring it carries inside
#   libcurl  HTTP and HTTPS, HTTP/2, OpenSSL, zstd, proxies
# The development build, the tests and the release wheel all link these same libraries, so the
# tests test what ships and the module needs no shared library but glibc's and libgcc_s.
#
# Installs into build/deps/lean (or $1) and prints nothing else on success. Built once: a stamp
# names every version and this script's hash, and a second run with both unchanged does nothing;
# after a change, only the libraries whose build step changed (and libcurl, when one it is built
# against changed) are built again. Build logs go to build/deps/src/*.log.
# Sources come through apt with source lists and state folders of our own, so the system's apt
# configuration and package lists stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Upstream version prefixes, with the Debian release whose source package carries them. libidn2
# comes from Debian 12: its source is the release tarball with a generated configure script and
# the bundled unistring, where Debian 13's is a git snapshot that needs gnulib to bootstrap.
openssl_version=3.5.  openssl_suite=trixie
zstd_version=1.5.7    zstd_suite=trixie
nghttp2_version=1.64. nghttp2_suite=trixie
idn2_version=2.3.3    idn2_suite=bookworm
curl_version=8.14.1   curl_suite=trixie

prefix=${1:-$root/build/deps/lean}
work=$root/build/deps/src
stamp="openssl-$openssl_version zstd-$zstd_version nghttp2-$nghttp2_version idn2-$idn2_version curl-$curl_version $(sha256sum "$root/scripts/lean_deps.sh" | cut -d' ' -f1)"
jobs=2
cmake_bin=$(command -v cmake)

log() { printf '[lean-deps] %s\n' "$*" >&2; }

if [ "$(cat "$prefix/.quorvex-stamp" 2>/dev/null)" = "$stamp" ] && [ -f "$prefix/lib/libcurl.a" ]; then
  exit 0
fi
start=$SECONDS

# Every object in its own section, so the module's link keeps only what is called; symbols hidden,
# so nothing of these libraries is exported from the module. Optimised for size where speed lies
# elsewhere (OpenSSL's ciphers and digests are assembly; libcurl and libidn2 do bookkeeping), for
# speed where it does not (zstd, nghttp2's HPACK).
base_cflags="-g0 -fPIC -ffunction-sections -fdata-sections -fvisibility=hidden"
small_cflags="-Os $base_cflags"
fast_cflags="-O2 $base_cflags"

# --- sources: apt-get source with a private list and private state ----------------------------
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

apt_opts() {  # the options that point apt at the private state of one suite
  local d=$work/apt-$1
  printf '%s\n' -o "Dir::Etc::SourceList=$d/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o "Dir::State::Lists=$d/lists" -o "Dir::Cache=$d/cache" -o "Dir::State::status=$d/status" \
    -o APT::Sandbox::User=root
}
declare -A updated=()
apt_update() {
  [ -n "${updated[$1]:-}" ] && return 0
  local d=$work/apt-$1
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  echo "deb-src $archive $1 main" > "$d/sources.list"
  : > "$d/status"
  mapfile -t opts < <(apt_opts "$1")
  apt-get "${opts[@]}" -qq update >/dev/null
  updated[$1]=1
}

# fetch PACKAGE SUITE VERSION-PREFIX: unpacks the source into $work and sets $src to its folder.
# The index may name revisions the mirror has already replaced, and a mirror may hold a revision's
# upstream tarball without Debian's own files. Debian's source of the newest revision held whole
# wins, its patches (security fixes among them) applied; only when no revision is held whole does
# the newest upstream tarball serve alone.
fetch() {
  local pkg=$1 suite=$2 want=$3 v upstream dir orig versions=()
  for dir in "$work/$pkg"-"$want"*/; do
    if [ -f "$dir/.quorvex-unpacked" ]; then src=${dir%/}; return 0; fi
  done
  log "fetching Debian's $pkg $want* source ($suite)"
  apt_update "$suite"
  mapfile -t opts < <(apt_opts "$suite")
  for v in $(apt-cache "${opts[@]}" showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -rV); do
    upstream=${v#*:}; upstream=${upstream%-*}
    case "$upstream" in "$want"*) versions+=("$v") ;; esac
  done
  for v in "${versions[@]}"; do
    upstream=${v#*:}; upstream=${upstream%-*}; dir=$work/$pkg-$upstream
    rm -rf "$dir"
    (cd "$work" && apt-get "${opts[@]}" -qq source "$pkg=$v" >/dev/null 2>&1) || true
    if [ -d "$dir" ]; then
      touch "$dir/.quorvex-unpacked"; src=$dir; log "using $pkg $v (Debian's source)"; return 0
    fi
  done
  for v in "${versions[@]}"; do
    upstream=${v#*:}; upstream=${upstream%-*}; dir=$work/$pkg-$upstream
    orig=$(ls "$work/${pkg}_$upstream".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1) || true
    if [ -n "$orig" ]; then
      mkdir -p "$dir" && tar -xf "$orig" -C "$dir" --strip-components=1
      touch "$dir/.quorvex-unpacked"; src=$dir; log "using $pkg $upstream (the upstream tarball alone)"; return 0
    fi
  done
  echo "could not fetch Debian's $pkg $want source" >&2; exit 1
}

# quietly NAME COMMAND...: runs the command with its output in $work/NAME.log, shown on failure.
# (A subshell of its own: errexit would not apply inside a function called as "f || ...".)
quietly() {
  local name=$1 rc; shift
  set +e
  (set -e; "$@") >>"$work/$name.log" 2>&1
  rc=$?
  set -e
  if [ $rc != 0 ]; then
    tail -n 40 "$work/$name.log" >&2; echo "lean-deps: $name failed (log: $work/$name.log)" >&2; exit 1
  fi
}

# cmake_static NAME [ARGS...]: configures, builds and installs $src (a CMake project) as static,
# position-independent libraries, optimised as $CFLAGS says (not as CMake's Release type would).
cmake_static() {
  local build=$work/build-$1; shift
  rm -rf "$build"
  "$cmake_bin" -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_VISIBILITY_PRESET=hidden \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG "$@"
  "$cmake_bin" --build "$build" -j$jobs
  "$cmake_bin" --install "$build"
}

# --- OpenSSL -----------------------------------------------------------------------------------
build_openssl() {
local CFLAGS=$small_cflags
fetch openssl "$openssl_suite" "$openssl_version"
log "building OpenSSL $(basename "$src")"
build=$work/build-openssl
rm -rf "$build" && mkdir -p "$build"
# AES-GCM for AVX-512 CPUs is 680 KiB of unrolled code, a quarter of what OpenSSL adds to the
# module; the AES-NI and AVX code that serves every other CPU remains, and is ample for the TLS
# a client does. Its generator then emits only the stub that reports the code absent.
gcm=$src/crypto/modes/asm/aes-gcm-avx512.pl
grep -q '^\$avx512vaes = 0; # lean$' "$gcm" ||
  sed -i '/^open OUT, "| \\"\$^X\\" \\"\$xlate\\"/i $avx512vaes = 0; # lean' "$gcm"
grep -q '^\$avx512vaes = 0; # lean$' "$gcm"
# OPENSSLDIR only names where X509_get_default_cert_file/dir look, the last resort of WebSocket
# trust: /etc/ssl is where the common distributions keep (or link) cert.pem and certs/.
(cd "$build" && exec "$src/Configure" linux-x86_64 --prefix="$prefix" --libdir=lib --openssldir=/etc/ssl \
  no-shared no-module no-dso no-engine no-legacy no-deprecated no-autoload-config \
  no-apps no-tests no-docs no-ui-console no-filenames no-ssl-trace no-async \
  no-ssl3 no-dtls no-quic no-srp no-srtp no-sctp no-nextprotoneg no-comp no-ktls \
  no-http no-ocsp no-cmp no-cms no-ts no-ct \
  no-idea no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-rmd160 \
  no-des no-camellia no-aria no-sm2 no-sm3 no-sm4 no-gost no-ec2m no-dsa no-siv no-ocb \
  no-scrypt no-argon2 no-blake2 no-ml-dsa no-slh-dsa no-cmac no-siphash no-rfc3779 no-multiblock \
  $CFLAGS)
make -C "$build" -s -j$jobs build_libs
make -C "$build" -s install_dev
}

# --- zstd (decompression only) ---------------------------------------------------------------
build_zstd() {
local CFLAGS=$fast_cflags; export CFLAGS
fetch libzstd "$zstd_suite" "$zstd_version"
log "building zstd $(basename "$src")"
make -C "$src/lib" -s clean
make -C "$src/lib" -s -j$jobs libzstd.a-release ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 \
  ZSTD_LEGACY_SUPPORT=0
make -C "$src/lib" -s install-static install-includes install-pc ZSTD_LIB_COMPRESSION=0 \
  PREFIX="$prefix" LIBDIR="$prefix/lib" INCLUDEDIR="$prefix/include"
}

# --- nghttp2 -------------------------------------------------------------------------------------
build_nghttp2() {
local CFLAGS=$fast_cflags; export CFLAGS
fetch nghttp2 "$nghttp2_suite" "$nghttp2_version"
log "building nghttp2 $(basename "$src")"
cmake_static nghttp2 -DENABLE_LIB_ONLY=ON -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF \
  -DWITH_JEMALLOC=OFF
}

# --- libidn2 with its own unistring ------------------------------------------------------------
build_idn2() {
local CFLAGS=$small_cflags; export CFLAGS
fetch libidn2 "$idn2_suite" "$idn2_version"
log "building libidn2 $(basename "$src")"
build=$work/build-idn2
rm -rf "$build" && mkdir -p "$build"
# ac_cv_libunistring=no: the bundled unistring even where the system has libunistring.
(cd "$build" && exec "$src/configure" -q --prefix="$prefix" --libdir="$prefix/lib" --disable-shared \
  --enable-static --with-pic --disable-doc --disable-nls --disable-valgrind-tests \
  --without-libiconv-prefix ac_cv_libunistring=no)
# Versioned aliases (name@IDN2_0.0.0) are for the shared library; a static one linked into another
# shared object cannot carry them.
sed -i '/HAVE_SYMVER_ALIAS_SUPPORT/d' "$build/config.h"
for d in gl unistring lib; do make -C "$build/$d" -s -j$jobs; done
make -C "$build/lib" -s install
rm -f "$prefix"/lib/libidn2.la
}

# --- libcurl -----------------------------------------------------------------------------------
build_curl() {
# Speed over size here: libcurl runs every request's per-transfer work.
local CFLAGS=$fast_cflags; export CFLAGS
fetch curl "$curl_suite" "$curl_version"
log "building libcurl $(basename "$src")"
cmake_static curl -DBUILD_CURL_EXE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF \
  -DENABLE_CURL_MANUAL=OFF \
  -DCURL_DISABLE_INSTALL=OFF \
  -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
  -DZSTD_INCLUDE_DIR="$prefix/include" -DZSTD_LIBRARY="$prefix/lib/libzstd.a" \
  -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DHTTP_ONLY=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_IPFS=ON \
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZSTD=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_USE_GSASL=OFF -DUSE_LIBRTMP=OFF -DENABLE_ARES=OFF \
  -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_OPENSSL_QUIC=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON \
  -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON \
  -DCURL_DISABLE_SRP=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_ALTSVC=ON \
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_FORM_API=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_HEADERS_API=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
}

# --- the builds, each skipped while its step and version are unchanged --------------------------
mkdir -p "$work" "$prefix/lib" "$prefix/include" "$prefix/.stamps"
keys=""
for lib in openssl zstd nghttp2 idn2 curl; do
  version_var=${lib}_version
  key="${!version_var} $(declare -f "build_$lib" fetch cmake_static | sha256sum | cut -d' ' -f1)"
  # libcurl is built against OpenSSL, zstd and nghttp2: its key holds theirs.
  [ "$lib" = curl ] && key="$key $(echo "$keys" | sha256sum | cut -d' ' -f1)"
  [ "$lib" = idn2 ] || keys="$keys $key"
  if [ "$(cat "$prefix/.stamps/$lib" 2>/dev/null)" = "$key" ]; then continue; fi
  rm -f "$work/$lib.log" "$prefix/.stamps/$lib"
  log "building $lib"; lib_start=$SECONDS
  quietly "$lib" "build_$lib"
  log "$lib built in $((SECONDS - lib_start)) s"
  echo "$key" > "$prefix/.stamps/$lib"
done

echo "$stamp" > "$prefix/.quorvex-stamp"
log "installed into $prefix in $((SECONDS - start)) s"
