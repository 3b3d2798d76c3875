#!/usr/bin/env bash
# Builds tervik-setup.deb with CPack and checks what it holds: the programs, the systemd unit that
# `tervik-service install` writes, the menu and autostart entries, the declared dependencies, the
# maintainer scripts and the programs' hardening flags (and those of build-win's tervik-service.exe
# when there is one). Installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target package >/dev/null
deb="$build/tervik-setup.deb"
fail=0
bad() {
  echo "package: $*" >&2
  fail=1
}
[ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
listing=$(dpkg-deb -c "$deb")
info=$(dpkg-deb -I "$deb")

# Files.
for f in ./usr/lib/tervik/tervik-service ./usr/lib/systemd/system/tervik.service \
    ./usr/share/applications/tervik.desktop ./etc/xdg/autostart/tervik.desktop; do
  grep -qE " $f\$" <<<"$listing" || bad "no $f"
done
[ -x "$work/root/usr/lib/tervik/tervik-service" ] || bad "tervik-service is not executable"
[ "$(readlink "$work/root/usr/bin/tervik-service")" = "../lib/tervik/tervik-service" ] ||
  bad "/usr/bin/tervik-service does not point at /usr/lib/tervik/tervik-service"
if [ -x "$build/app/tervik" ]; then
  [ -x "$work/root/usr/bin/tervik" ] || bad "the desktop program is built but not packaged"
fi
if grep -qE '(^| )\./(var|run|tmp|home)/' <<<"$listing"; then
  bad "the package ships files under /var, /run, /tmp or /home"
fi

# The packaged programs carry the release hardening (stack protector, fortified calls, full RELRO).
programs=("$work/root/usr/lib/tervik/tervik-service")
for p in "$work/root/usr/bin/tervik" "$work/root/usr/bin/tervikctl"; do
  [ -f "$p" ] && programs+=("$p")
done
bash scripts/hardening-check.sh "${programs[@]}" || bad "a packaged program lacks its hardening"
# The Windows service too, when a cross-build lies beside this one.
win=build-win/client/service/tervik-service.exe
if [ -f "$win" ]; then
  bash scripts/hardening-check.sh "$win" || bad "tervik-service.exe lacks its hardening"
fi

# The unit: what `install` writes for the packaged path.
unit="$work/root/usr/lib/systemd/system/tervik.service"
for line in '[Unit]' 'After=network-online.target' 'StartLimitIntervalSec=86400' '[Service]' \
    'ExecStart="/usr/lib/tervik/tervik-service"' 'Restart=on-failure' 'RestartSec=3' \
    '[Install]' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || bad "unit lacks the line $line"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # Checks the unit's syntax; the program path is checked against the unpacked tree.
  cp "$unit" "$work/tervik.service"
  sed -i "s|/usr/lib/tervik/tervik-service|$work/root/usr/lib/tervik/tervik-service|" "$work/tervik.service"
  # It exits 0 on settings it ignores, so anything it says about the unit counts.
  if ! out=$(systemd-analyze verify "$work/tervik.service" 2>&1) || grep -qF tervik.service <<<"$out"; then
    bad "systemd-analyze verify: $out"
  fi
  # The sandbox's exposure, as systemd rates it (offline: no running systemd needed).
  if score=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'); then
    if [ -z "$score" ]; then
      echo "package: systemd-analyze security gave no exposure level (older systemd?)" >&2
    elif awk -v s="$score" 'BEGIN { exit !(s > 4.5) }'; then
      bad "the unit's exposure level is $score, above 4.5"
    else
      echo "package: unit exposure level $score"
    fi
  fi
fi

# Entries.
menu="$work/root/usr/share/applications/tervik.desktop"
auto="$work/root/etc/xdg/autostart/tervik.desktop"
grep -qx 'Type=Application' "$menu" || bad "menu entry is not an application"
grep -qE '^Exec=tervik( |$)' "$menu" || bad "menu entry does not run tervik"
grep -qx 'Exec=tervik --tray' "$auto" || bad "autostart entry does not run tervik --tray"
off="$work/root/usr/share/applications/tervik-off.desktop"
grep -qx 'Name=tervik - выключить туннель' "$off" || bad "no menu entry «tervik - выключить туннель»"
grep -qx 'Exec=pkexec /usr/lib/tervik/tervik-service off' "$off" || bad "the tunnel-off entry does not run tervik-service off through pkexec"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$off" || bad "$off does not validate"
fi
for e in "$menu" "$auto"; do
  grep -qx 'TryExec=tervik' "$e" || bad "$(basename "$e") has no TryExec"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$e" || bad "$e does not validate"
  fi
done
grep -qx '/etc/xdg/autostart/tervik.desktop' "$work/control/conffiles" || bad "autostart entry is no conffile"

# Control fields.
grep -qx ' Package: tervik' <<<"$info" || bad "package name is not tervik"
grep -qE '^ Version: [0-9]+(\.[0-9]+)*$' <<<"$info" || bad "version is not dotted numbers"
# One package name a line, version constraints dropped.
depends=$(sed -n 's/^ Depends: //p' <<<"$info" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
for d in libcurl4 libc-ares2 libre2-9 libssl3 libnl-route-3-200 libfmt9 libsystemd0 systemd; do
  grep -qxF "$d" <<<"$depends" || bad "Depends lacks $d"
done
# Every library the service links against belongs to a declared dependency.
cache=$(ldconfig -p)
for lib in $(readelf -d "$work/root/usr/lib/tervik/tervik-service" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
  path=$(awk -v l="$lib" '$1 == l { print $NF; exit }' <<<"$cache")
  owner=""
  for p in "$path" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg -S "$p" 2>/dev/null | cut -d: -f1 | head -n1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || { bad "no Debian package owns $lib"; continue; }
  grep -qxF "$owner" <<<"$depends" || bad "$lib comes from $owner, which Depends lacks"
done

# Maintainer scripts: present, executable, valid shell, calling the program's own command words.
for s in postinst prerm postrm; do
  f="$work/control/$s"
  [ -x "$f" ] || { bad "$s missing or not executable"; continue; }
  sh -n "$f" || bad "$s is not valid shell"
done
for s in postinst prerm; do
  grep -qx 'program="/usr/lib/tervik/tervik-service"' "$work/control/$s" || bad "$s does not name the program"
done
grep -qE '"\$program" install' "$work/control/postinst" || bad "postinst does not run install"
grep -qE '"\$program" uninstall' "$work/control/prerm" || bad "prerm does not run uninstall"
grep -q '/var/lib/tervik' "$work/control/postrm" || bad "postrm purge leaves the data directory"
# dpkg --root with chrootless scripts runs them on the host with DPKG_ROOT set: they must leave the
# running systemd alone then and keep every path under that root.
for s in postinst prerm postrm; do
  grep -q 'DPKG_ROOT' "$work/control/$s" || bad "$s ignores DPKG_ROOT"
done
grep -qE '^ *rm .*"\$root/var/lib/tervik"' "$work/control/postrm" || bad "postrm purge does not keep to DPKG_ROOT"

if [ "$fail" -ne 0 ]; then
  exit 1
fi
echo "package: $deb passes ($(stat -c %s "$deb") bytes)"
