#!/usr/bin/env bash
# The Debian package as scripts/package.sh builds it, one step per call:
#   build      builds it and unpacks it into a scratch root (WORK/root)
#   contents   the files it holds, its control fields, and dependencies that cover every
#              library the binary links
#   lintian    lintian finds nothing (tags the package overrides aside)
#   installed  the unpacked program runs: --version, --help, a headless start and SIGTERM
#   desktop    the desktop entry is valid and names the installed program and icon
#   manual     the manual page renders without warnings, carries the version, and
#              documents every key the program reads from brelvo.ini
#   unit       the systemd unit passes systemd-analyze verify in the scratch root, with
#              and without the port-213 drop-in the manual gives, and is sandboxed
# Usage: package_test.sh STEP WORK_DIR VERSION SOURCE_DIR
set -euo pipefail
step=$1 work=$2 version=$3 top=$4
root=$work/root

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  for program in "$@"; do
    command -v "$program" >/dev/null || fail "$program is not installed (scripts/prepare.sh installs it)"
  done
}
package() {
  local found=("$work"/build/brelvo_*.deb)
  [[ ${#found[@]} == 1 && -f ${found[0]} ]] || fail "no package in $work/build: run the build step"
  echo "${found[0]}"
}

case $step in
build)
  need dpkg-deb
  rm -rf "$root"
  "$top/scripts/package.sh" "$work/build" >/dev/null
  deb=$(package)
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
  echo "Depends: $(dpkg-deb -f "$deb" Depends)"
  ;;

contents)
  need dpkg-deb dpkg-query objdump gcc
  deb=$(package)
  expected="./usr/bin/brelvo
./usr/lib/systemd/system/brelvo.service
./usr/share/applications/brelvo.desktop
./usr/share/doc/brelvo/README.md.gz
./usr/share/doc/brelvo/changelog.Debian.gz
./usr/share/doc/brelvo/changelog.gz
./usr/share/doc/brelvo/copyright
./usr/share/icons/hicolor/scalable/apps/brelvo.svg
./usr/share/lintian/overrides/brelvo
./usr/share/man/man1/brelvo.1.gz"
  # Files only: the folders follow from them.
  held=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  if [[ "$held" != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$held") >&2 || true
    fail "the package's files are not the expected ones (< expected, > held)"
  fi
  # Owned by root, and nothing writable by others.
  dpkg-deb -c "$deb" | awk '$2 != "root/root" || $1 ~ /^.{8}w/ {print; bad = 1} END {exit bad}' \
    || fail "files not owned by root or writable by others"

  [[ $(dpkg-deb -f "$deb" Package) == brelvo ]] || fail "Package is not brelvo"
  package_version=$(dpkg-deb -f "$deb" Version)
  [[ $package_version == "$version"-* ]] || fail "Version $package_version is not the build's $version"

  # Every library the binary needs comes from a package that Depends names.
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # The package names alone, one a line, without versions or alternatives.
  named=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ +//; s/[ :(].*//')
  multiarch=$(gcc -print-multiarch)
  libraries=$(objdump -p "$root/usr/bin/brelvo" | awk '$1 == "NEEDED" {print $2}')
  [[ -n $libraries ]] || fail "no NEEDED entries in the binary"
  for library in $libraries; do
    owner=$(dpkg-query -S "*/$multiarch/$library" 2>/dev/null | head -n1 | cut -d: -f1)
    [[ -n $owner ]] || fail "no installed package holds $library"
    grep -qxF "$owner" <<<"$named" || fail "$library comes from $owner, which Depends does not name"
    echo "$library: $owner"
  done
  ;;

lintian)
  need lintian
  deb=$(package)
  # Every tag shown, information and pedantic ones included; overridden ones are listed
  # with the override's reason in the package.
  report=$(lintian --display-info --display-experimental --pedantic --show-overrides \
    "$deb" 2>/dev/null) || true
  echo "$report"
  if grep -Eq '^[EWIPX]: ' <<<"$report"; then
    fail "lintian has something to say about $(basename "$deb")"
  fi
  grep -q '^O: ' <<<"$report" && echo "(O: tags are overridden in usr/share/lintian/overrides/brelvo)"
  ;;

installed)
  binary=$root/usr/bin/brelvo
  [[ -x $binary ]] || fail "no program in the scratch root"
  missing=$(ldd "$binary" | grep 'not found' || true)
  [[ -z $missing ]] || fail "libraries not found: $missing"
  out=$("$binary" --version)
  [[ $out == "Brelvo $version" ]] || fail "--version says '$out', not 'Brelvo $version'"
  "$binary" --help | grep -q '^Usage: brelvo' || fail "--help shows no usage"

  # A headless start in a folder of its own, listening nowhere, ended by SIGTERM.
  run=$(mktemp -d)
  trap 'rm -rf "$run"' EXIT
  printf '[Proxy]\nTCPIP=0\nIPX=0\n' >"$run/brelvo.ini"
  (cd "$run" && exec "$binary" --headless >"$run/out" 2>"$run/err") &
  pid=$!
  banner="Brelvo $version - Quake relay for UDP/IP and IPX clients"
  for _ in $(seq 100); do
    grep -qxF "$banner" "$run/out" && break
    sleep 0.1
  done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  cat "$run/out"
  grep -qxF "$banner" "$run/out" || fail "no banner on standard output: $(cat "$run/err")"
  [[ $status == 0 ]] || fail "exit status $status after SIGTERM: $(cat "$run/err")"
  echo "--version, --help, a headless start and SIGTERM (exit status 0): fine"
  ;;

desktop)
  need desktop-file-validate
  entry=$root/usr/share/applications/brelvo.desktop
  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  [[ -z $report ]] || fail "desktop-file-validate: $report"
  exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [[ -x $root/usr/bin/$exec_name ]] || fail "Exec=$exec_name is not the installed program"
  [[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "Icon=$icon is not the installed icon"
  echo "brelvo.desktop: valid; Exec=$exec_name and Icon=$icon are installed"
  ;;

manual)
  need man
  page=$root/usr/share/man/man1/brelvo.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "the manual page renders with warnings: $warnings"
  source=$(zcat "$page")
  grep -q "^\.TH BRELVO 1 .*\"Brelvo $version\"" <<<"$source" || fail "the manual page is not of version $version"
  # The keys the program reads, as its source reads them ([Proxy] in src/, [IPX] by its
  # table of keys in the IPX network's settings), each documented as a key with its default.
  keys=$( (cat "$top"/src/*.cpp |
      grep -oE 'Read(String|Integer|Bool)\(SettingsSection, "[A-Za-z]+"'
    grep -oE '\.Name = "[A-Za-z]+", \.Kind = K::' "$top"/platform/ipxnet/ipx_network.cpp) |
    sed -E 's/[^"]*"([A-Za-z]+)".*/\1/' | sort -u)
  [[ $(wc -w <<<"$keys") -ge 15 ]] || fail "found only these keys in the source: $keys"
  for key in $keys; do
    grep -q "^\.BR $key \" (default:" <<<"$source" || fail "the manual page does not document $key"
  done
  echo "documented:" $keys
  ;;

unit)
  need systemd-analyze man
  unit=/usr/lib/systemd/system/brelvo.service
  file=$root$unit
  # systemd-analyze looks for the program, the manual page and the targets the unit
  # names in the scratch root: systemd's own units are copied in beside the package's.
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  verify() {
    local report
    report=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit" 2>&1) ||
      fail "systemd-analyze verify $*: $report"
    # It warns of unknown keys and values it cannot parse, and still exits 0.
    [[ -z $report ]] || fail "systemd-analyze verify $*: $report"
  }
  verify
  for line in "ExecStart=/usr/bin/brelvo --headless" "WorkingDirectory=/etc/brelvo" \
              "ConfigurationDirectory=brelvo" "DynamicUser=yes" "Restart=on-failure"; do
    grep -qxF "$line" "$file" || fail "the unit has no line $line"
  done
  # Sandboxed as a well-kept service is: systemd's own measure of what the service could
  # reach, from 0 (nothing) to 10 (everything); 2 and below is what systemd calls OK.
  # (--threshold is in tenths.)
  status=0
  security=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 "$unit" 2>&1) ||
    status=$?
  exposure=$(sed -n 's/.*Overall exposure level for brelvo.service: \([0-9.]*\).*/\1/p' <<<"$security")
  [[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level: $security"
  [[ $status == 0 ]] || fail "exposure level $exposure is above 2.0: $security"
  echo "systemd-analyze verify: nothing to say; exposure level $exposure"

  # The drop-in that brelvo(1) gives for port 213 is valid too.
  dropin=$root/etc/systemd/system/brelvo.service.d
  mkdir -p "$dropin"
  printf '[Service]\nAmbientCapabilities=CAP_NET_BIND_SERVICE\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n' \
    >"$dropin/port-213.conf"
  zcat "$root/usr/share/man/man1/brelvo.1.gz" | grep -qxF "AmbientCapabilities=CAP_NET_BIND_SERVICE" ||
    fail "the manual page does not give the port-213 drop-in"
  verify "with the port-213 drop-in"
  rm -rf "$root/etc/systemd"
  echo "with the port-213 drop-in: nothing to say"

  # And the one for the transparent mode.
  mkdir -p "$dropin"
  printf '[Service]\nAmbientCapabilities=CAP_NET_ADMIN\nCapabilityBoundingSet=CAP_NET_ADMIN\n' \
    >"$dropin/transparent.conf"
  zcat "$root/usr/share/man/man1/brelvo.1.gz" | grep -qxF "AmbientCapabilities=CAP_NET_ADMIN" ||
    fail "the manual page does not give the transparent mode's drop-in"
  verify "with the transparent mode's drop-in"
  rm -rf "$root/etc/systemd"
  echo "with the transparent mode's drop-in: nothing to say"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
