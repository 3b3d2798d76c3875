#!/usr/bin/env bash
# Builds the service's dependencies for 64-bit Windows (mingw-w64, static) from Debian's own source
# packages and prints the prefix they are installed in (the only line on standard output).
#
# The prefix is cached outside the clone, under $TERVIK_MINGW_CACHE (default /var/cache/tervik-mingw),
# keyed by the source versions apt offers and by this script and the toolchain file, so a second run
# only looks the versions up. Run as root: it adds deb-src entries beside the machine's own apt sources.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$here/cmake/mingw-w64.cmake"
cache="${TERVIK_MINGW_CACHE:-/var/cache/tervik-mingw}"
jobs="${TERVIK_MINGW_JOBS:-8}"
triple=x86_64-w64-mingw32
packages=(openssl c-ares curl re2 fmtlib googletest cpp-httplib nlohmann-json3)

log() { echo "mingw-deps: $*" >&2; }

# deb-src twins of the machine's deb entries, in a file of our own; the hosts come from the
# machine's sources, none is written here.
ensure_sources() {
  local list=/etc/apt/sources.list.d/tervik-mingw-src.sources
  if [ ! -f "$list" ]; then
    local f
    : >"$list.tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      sed -n '/^Types:.*\bdeb\b/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/' >>"$list.tmp"
      echo >>"$list.tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      # One-line entries become a deb822 stanza each.
      grep -E '^deb\s' /etc/apt/sources.list | while read -r _ uri suite comps; do
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$comps"
      done >>"$list.tmp" || true
    fi
    mv "$list.tmp" "$list"
    log "added deb-src entries in $list"
    apt-get update -qq >&2
  elif [ -z "$(apt-cache showsrc openssl 2>/dev/null | head -1)" ]; then
    apt-get update -qq >&2
  fi
}

# Versions apt lists for a source package, newest first.
versions() {
  local v out=()
  for v in $(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u); do
    local i=0
    while [ $i -lt ${#out[@]} ] && dpkg --compare-versions "${out[$i]}" gt "$v"; do i=$((i + 1)); done
    out=("${out[@]:0:$i}" "$v" "${out[@]:$i}")
  done
  echo "${out[@]}"
}

ensure_sources
key_text="$(cat "$0" "$toolchain")"
for p in "${packages[@]}"; do
  vs="$(versions "$p")"
  [ -n "$vs" ] || { log "apt lists no source for $p"; exit 1; }
  key_text+=$'\n'"$p=$vs"
done
key="$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
prefix="$cache/$key"
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi
work="$cache/$key.work"
rm -rf "$work" "$prefix"
mkdir -p "$work/logs" "$prefix"
logs="$work/logs"
start=$SECONDS
log "building into $prefix (logs in $logs)"

# The newest version that downloads: a security upload may be listed while the mirror lacks it.
fetch() {
  local p=$1 v
  mkdir -p "$work/src/$p"
  for v in $(versions "$p"); do
    rm -rf "$work/src/$p"/*
    if (cd "$work/src/$p" && apt-get source -qq "$p=$v" >"$logs/$p.fetch" 2>&1); then
      echo "$p $v" >>"$prefix/VERSIONS"
      find "$work/src/$p" -mindepth 1 -maxdepth 1 -type d | head -1
      return 0
    fi
    log "$p $v did not download, trying an older one"
  done
  log "no version of $p downloads"
  return 1
}

cmake_dep() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTERVIK_WIN_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$work/build/$name" -j"$jobs"
  cmake --install "$work/build/$name"
}

build_openssl() {
  local src
  src="$(fetch openssl)"
  cd "$src"
  CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
  make -j"$jobs" build_libs
  make install_dev
}

build_cares() {
  local src
  src="$(fetch c-ares)"
  # 1.18.1 names a constant its Windows headers never define (upstream fixed it in 1.19).
  sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/' "$src/src/lib/inet_net_pton.c"
  cmake_dep c-ares "$src" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

build_curl() {
  local src
  src="$(fetch curl)"
  cd "$src"
  # Debian's last two patches rename the library for its GnuTLS and NSS flavours.
  patch -R -p1 <debian/patches/99_nss.patch
  patch -R -p1 <debian/patches/90_gnutls.patch
  cmake_dep curl "$src" -DCMAKE_C_FLAGS="-DCARES_STATICLIB" \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DENABLE_ARES=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_NTLM=ON -DCURL_ENABLE_SSL=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON
}

build_re2() {
  local src
  src="$(fetch re2)"
  cd "$src"
  # Debian's source leaves out the generated tables; its scripts make them from unicode-data.
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake_dep re2 "$src" -DRE2_BUILD_TESTING=OFF
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/re2.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: re2
Description: RE2 regular expressions
Version: 0.0.0
Cflags: -I\${includedir}
Libs: -L\${libdir} -lre2
Libs.private: -pthread
PC
}

build_fmt() {
  local src
  src="$(fetch fmtlib)"
  cmake_dep fmt "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_gtest() {
  local src
  src="$(fetch googletest)"
  cmake_dep googletest "$src" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

# Header-only: the loopback servers of the test kit, and JSON.
build_httplib() {
  local src
  src="$(fetch cpp-httplib)"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: HTTP/HTTPS server and client, header only
Version: 0.11.4
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
PC
}

build_json() {
  local src
  src="$(fetch nlohmann-json3)"
  cmake_dep nlohmann-json "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

# Called as a plain command (never under if/||), so that set -e stops a step at its first failure.
run() {
  local name=$1 rc=0
  set +e
  (set -e; "$@") >"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    log "$name failed; the end of $logs/$name.log:"
    tail -n 40 "$logs/$name.log" >&2
    exit 1
  fi
  log "$name done ($((SECONDS - start)) s)"
}

# OpenSSL and c-ares first (curl needs both), the rest beside them.
pids=()
for step in build_openssl build_cares build_re2 build_fmt build_gtest build_httplib build_json; do
  run "$step" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || exit 1
run build_curl

sort -o "$prefix/VERSIONS" "$prefix/VERSIONS"
rm -rf "$work"
touch "$prefix/.done"
log "prefix ready in $((SECONDS - start)) s"
echo "$prefix"
