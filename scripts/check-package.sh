#!/usr/bin/env bash
# Checks the packages that scripts/package.sh made: unpacks both into a throwaway root and checks
# the layout, the conffiles, the maintainer scripts, the stripped binaries and their symbols, the
# dependencies, that the binaries run from there and report the package's version, and that
# systemd accepts the unit.
# Usage: scripts/check-package.sh [directory holding the .deb files, default dist]
set -euo pipefail
cd "$(dirname "$0")/.."
dist="${1:-dist}"
shopt -s nullglob
debs=("$dist"/klvmanager_*.deb)
dbgs=("$dist"/klvmanager-dbgsym_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ${#dbgs[@]} -ne 1 ]; then
  echo "check-package: expected one klvmanager and one klvmanager-dbgsym package in $dist" >&2
  exit 1
fi
deb="${debs[0]}"
dbg="${dbgs[0]}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
passed=0
failed=0
check() {  # description, command...
  local what="$1"
  shift
  if "$@" >"$root/.out" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    sed 's/^/  /' "$root/.out"
  fi
}
field() { dpkg-deb -f "$1" "$2"; }
fails() { ! "$@"; }
lacks() { ! grep -Eq "$1" <<<"$2"; }
has_debug_info() { readelf -S "$1" 2>/dev/null | grep -q '\.debug_info'; }

version="$(field "$deb" Version)"
arch="$(dpkg --print-architecture)"
dpkg-deb -x "$deb" "$root/fs"
dpkg-deb -x "$dbg" "$root/fs"
dpkg-deb -e "$deb" "$root/control"
fs="$root/fs"

# Names and control fields.
check "file name is klvmanager_<version>_<arch>.deb" test "$(basename "$deb")" = "klvmanager_${version}_${arch}.deb"
check "dbgsym has the same version and depends on exactly it" \
  test "$(field "$dbg" Version)|$(field "$dbg" Depends)" = "$version|klvmanager (= $version)"
depends="$(field "$deb" Depends)"
check "Depends names adduser for the maintainer scripts" grep -q '\badduser\b' <<<"$depends"
# Every library the binaries load must come from a package that Depends names: what
# dpkg-shlibdeps finds, and nothing written by hand would keep up with it.
# The package that holds a library, whichever of its names dpkg knows (with merged /usr, a file
# may be registered under /lib while the loader names /usr/lib, or the other way round).
owner_of() {
  local name p found
  for name in "$1" "$(realpath "$1")"; do
    for p in "$name" "${name#/usr}" "/usr$name"; do
      found="$(dpkg -S "$p" 2>/dev/null | head -1)" && [ -n "$found" ] && { echo "${found%%:*}"; return 0; }
    done
  done
  return 1
}
depends_cover_libraries() {
  local bin lib path pkg names name named depended
  depended="$(sed 's/([^)]*)//g; s/[|,]/\n/g' <<<"$depends" | tr -d ' ')"
  for bin in "$fs/usr/lib/klvmanager/klvmanager" "$fs/usr/bin/klvctl"; do
    for lib in $(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
      path="$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')"
      [ -n "$path" ] || { echo "$lib: not found"; return 1; }
      pkg="$(owner_of "$path")" || { echo "$lib ($path): no package owns it"; return 1; }
      # The package itself or a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
      names="$pkg $(dpkg-query -W -f='${Provides}' "$pkg" | sed 's/([^)]*)//g; s/,/ /g')"
      named=0
      for name in $names; do
        grep -qxF "$name" <<<"$depended" && named=1
      done
      [ "$named" = 1 ] || { echo "$lib ($names) missing from: $depends"; return 1; }
    done
  done
}
check "Depends covers every linked library (dpkg-shlibdeps)" depends_cover_libraries
check "Depends carries versions (dpkg-shlibdeps)" grep -q 'libc6 (>= ' <<<"$depends"

# Layout.
for f in usr/lib/klvmanager/klvmanager usr/bin/klvctl; do
  check "$f is an executable file" test -f "$fs/$f" -a -x "$fs/$f"
done
check "usr/bin/klvmanager leads to the service executable" \
  test "$(readlink -f "$fs/usr/bin/klvmanager")" = "$(readlink -f "$fs/usr/lib/klvmanager/klvmanager")"
for f in lib/systemd/system/klvmanager.service etc/klvmanager/klvmanager.yaml \
  usr/share/doc/klvmanager/README.md; do
  check "$f is there" test -f "$fs/$f"
done
for d in var/lib/klvmanager var/log/klvmanager usr/lib/klvmanager; do
  check "$d is a directory" test -d "$fs/$d"
done
check "the device tree etc/klvmanager/configs starts empty" \
  test -d "$fs/etc/klvmanager/configs" -a -z "$(ls -A "$fs/etc/klvmanager/configs")"
check "the example devices are under usr/share/doc/klvmanager/examples" \
  compgen -G "$fs/usr/share/doc/klvmanager/examples/configs/*.globalid"
check "the settings file names the installed device tree" \
  grep -qx 'directory: /etc/klvmanager/configs' "$fs/etc/klvmanager/klvmanager.yaml"
check "the settings file is not readable by everybody" \
  test "$(stat -c %a "$fs/etc/klvmanager/klvmanager.yaml")" = 640
check "every file is owned by root" test -z "$(find "$fs" ! -user root -o ! -group root | head -1)"

# Conffiles: exactly the files under /etc.
check "conffiles lists every file under /etc and nothing else" \
  diff <(cd "$fs" && find etc -type f | sed 's|^|/|' | sort) <(sort "$root/control/conffiles")
for s in postinst prerm postrm; do
  check "$s is an executable shell script" sh -n "$root/control/$s"
  check "$s is executable" test -x "$root/control/$s"
done

# Stripped binaries, symbols by build id.
for bin in usr/lib/klvmanager/klvmanager usr/bin/klvctl; do
  sections="$(readelf -S "$fs/$bin")"
  check "$bin carries no symbols or debug information" \
    lacks '\.(symtab|debug_info)\b' "$sections"
  check "$bin links to its symbols" grep -q '\.gnu_debuglink' <<<"$sections"
  id="$(readelf -n "$fs/$bin" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')"
  symbols="$fs/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  check "$bin has its symbols at .build-id/${id:0:2}/${id:2}.debug" \
    has_debug_info "$symbols"
  check "the symbols of $bin have its build id" \
    grep -q "Build ID: $id" <(readelf -n "$symbols" 2>/dev/null)
  check "dbgsym lists the build id of $bin" grep -qw "$id" <<<"$(field "$dbg" Build-Ids)"
done

# Runs from the unpacked root and reports the package's version.
check "klvmanager -version from the unpacked root" \
  test "$("$fs/usr/lib/klvmanager/klvmanager" -version)" = "klvmanager $version"
check "klvctl --version from the unpacked root" \
  test "$("$fs/usr/bin/klvctl" --version)" = "klvctl $version"
# The shipped settings file loads, the empty device tree has no problems, and neither has the
# bundled example.
check "the settings file loads and the empty device tree checks clean" \
  env KLV_SECRET_FILE="$fs/etc/klvmanager/klvmanager.yaml" \
  "$fs/usr/lib/klvmanager/klvmanager" -check -directory "$fs/etc/klvmanager/configs"
check "the bundled example checks clean" \
  "$fs/usr/lib/klvmanager/klvmanager" -check -directory "$fs/usr/share/doc/klvmanager/examples/configs"

# The service as the unit runs it, with the installed settings (the device tree moved into the
# unpacked root): it starts with no devices, dials nothing, logs no warning or error, and a
# SIGTERM ends it through the shutdown procedure with exit code 0.
service_starts_empty_and_stops() {
  local run="$root/run" pid code=0 _
  mkdir -p "$run"
  (cd "$run" && exec env KLV_SECRET_FILE="$fs/etc/klvmanager/klvmanager.yaml" \
    KLV_DIRECTORY="$fs/etc/klvmanager/configs" TMPDIR="$fs/var/lib/klvmanager" \
    "$fs/usr/lib/klvmanager/klvmanager" >"$run/output" 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    grep -q "debugging mode" "$run/logfile.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  kill -TERM "$pid"
  wait "$pid" || code=$?
  cat "$run/output"
  [ "$code" = 0 ] || { echo "exit code $code"; return 1; }
  grep -q "shutting down the application" "$run/logfile.log" || return 1
  ! grep -Eq "level=(warn|error|fatal)" "$run/output"
}
check "the packaged service starts without devices and stops on SIGTERM" service_starts_empty_and_stops

# systemd accepts the unit: a copy whose commands point into the unpacked root, verified with
# nothing printed (unknown keys and bad values are only warnings). A copy whose command points
# nowhere must fail, or the verification proved nothing here.
unit="$fs/lib/systemd/system/klvmanager.service"
mkdir -p "$root/unit" "$root/unit-broken"
sed "/^Exec/ s|=/|=$fs/|" "$unit" >"$root/unit/klvmanager.service"
sed "/^Exec/ s|=/|=$root/nowhere/|" "$unit" >"$root/unit-broken/klvmanager.service"
verify_clean() {
  local said
  said="$(systemd-analyze verify --man=no "$1" 2>&1)" || { echo "$said"; return 1; }
  [ -z "$said" ] || { echo "$said"; return 1; }
}
check "systemd-analyze verify accepts the unit" verify_clean "$root/unit/klvmanager.service"
check "systemd-analyze verify refuses a unit whose executable is missing" \
  fails systemd-analyze verify --man=no "$root/unit-broken/klvmanager.service"
check "the unit runs the packaged executable with the settings file" \
  grep -qx 'ExecStart=/usr/lib/klvmanager/klvmanager' "$unit"
check "the unit names the settings file" \
  grep -qx 'Environment=KLV_SECRET_FILE=/etc/klvmanager/klvmanager.yaml' "$unit"

# (Not in the "N passed, N failed" form: the test runs' own summaries are the ones to count.)
echo "check-package: $((passed + failed)) checks, $failed failed"
[ "$failed" -eq 0 ]
