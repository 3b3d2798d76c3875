#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers and the benchmarks need.
# Nothing is fetched any other way.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake ninja-build pkg-config git
  clang clang-tidy libclang-rt-14-dev clang-format-14
  nlohmann-json3-dev libre2-dev libssl-dev libcurl4-openssl-dev libc-ares-dev libfmt-dev
  libnl-3-dev libnl-route-3-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  iproute2 procps openssl strace systemd
  v2ray shadowsocks-libev
  chromium
  nftables
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  webkit2gtk-driver xvfb xauth dbus dbus-x11 x11-utils imagemagick util-linux
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis dpkg-dev unicode-data python3-six perl
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# shadowsocks-libev and v2ray ship system services; the tests start their own instances.
for unit in shadowsocks-libev.service v2ray.service; do
  systemctl disable --now "$unit" >/dev/null 2>&1 || true
done
# The page tests drive Debian's chromium through playwright-core; the page's font is Oswald from npm.
# Both land in app/frontend (node_modules and dist/fonts are not tracked).
frontend="$(cd "$(dirname "$0")/.." && pwd)/app/frontend"
if [ ! -d "$frontend/node_modules/playwright-core" ] || [ ! -d "$frontend/node_modules/@fontsource/oswald" ]; then
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
fi
mkdir -p "$frontend/dist/fonts"
for range in cyrillic-ext cyrillic vietnamese latin-ext latin; do
  for weight in 400 600; do
    cp "$frontend/node_modules/@fontsource/oswald/files/oswald-$range-$weight-normal.woff2" "$frontend/dist/fonts/"
  done
done
