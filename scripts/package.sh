#!/usr/bin/env bash
# Builds the Debian packages of the service from a release build of its own (build-release/):
#   dist/klvmanager_<version>_<arch>.deb         the service, klvctl, the unit, the settings file
#   dist/klvmanager-dbgsym_<version>_<arch>.deb  their debug symbols (/usr/lib/debug/.build-id/)
# The version is the one the binary reports (klvmanager -version); the dependencies are those
# dpkg-shlibdeps finds from the binaries.
# Usage: scripts/package.sh [output directory, default dist]
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-dist}")"
jobs="$(nproc 2>/dev/null || echo 2)"
build="build-release"
./scripts/install-deps.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_SANITIZE=OFF \
  -DKLV_TESTS=OFF -DKLV_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-Wl,--build-id=sha1 >/dev/null
cmake --build "$build" -j "$jobs" --target klvmanager klvctl

version="$("$build/klvmanager" -version | sed -n 's/^klvmanager //p')"
[ -n "$version" ] || { echo "package: the binary reports no version" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pkg="$work/klvmanager"
dbg="$work/klvmanager-dbgsym"

# The layout (README, "Operating").
install -d "$pkg/usr/lib/klvmanager" "$pkg/usr/bin" "$pkg/lib/systemd/system" \
  "$pkg/etc/klvmanager/configs" "$pkg/var/lib/klvmanager" "$pkg/var/log/klvmanager" \
  "$pkg/usr/share/doc/klvmanager/examples" "$pkg/DEBIAN" "$dbg/DEBIAN"
install -m 0755 "$build/klvmanager" "$pkg/usr/lib/klvmanager/klvmanager"
ln -s ../lib/klvmanager/klvmanager "$pkg/usr/bin/klvmanager"
install -m 0755 "$build/klvctl" "$pkg/usr/bin/klvctl"
install -m 0644 packaging/klvmanager.service "$pkg/lib/systemd/system/klvmanager.service"
install -m 0640 packaging/klvmanager.yaml "$pkg/etc/klvmanager/klvmanager.yaml"
install -m 0644 README.md "$pkg/usr/share/doc/klvmanager/README.md"
cp -r examples/configs "$pkg/usr/share/doc/klvmanager/examples/configs"
chmod -R u=rwX,go=rX "$pkg/usr/share/doc/klvmanager/examples"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$pkg/DEBIAN/"

# Debug symbols apart, by build id, as Debian's own -dbgsym packages keep them; the installed
# binaries keep their build id and a link to their symbols.
build_ids=()
for bin in "$pkg/usr/lib/klvmanager/klvmanager" "$pkg/usr/bin/klvctl"; do
  id="$(readelf -n "$bin" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')"
  [ ${#id} -ge 3 ] || { echo "package: $bin has no build id" >&2; exit 1; }
  debug="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  install -d "$(dirname "$debug")"
  objcopy --only-keep-debug --compress-debug-sections "$bin" "$debug"
  chmod 0644 "$debug"
  strip --remove-section=.comment --remove-section=.note "$bin"
  objcopy --add-gnu-debuglink="$debug" "$bin"
  build_ids+=("$id")
done

# Dependencies from the libraries the binaries link (dpkg-shlibdeps wants a debian/control).
mkdir -p "$work/shlibs/debian"
printf 'Source: klvmanager\n\nPackage: klvmanager\nArchitecture: any\n' >"$work/shlibs/debian/control"
shlibs="$(cd "$work/shlibs" && dpkg-shlibdeps -O "$pkg/usr/lib/klvmanager/klvmanager" "$pkg/usr/bin/klvctl" |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# Every file under /etc is a conffile: an upgrade never overwrites what the operator changed.
(cd "$pkg" && find etc -type f | sed 's|^|/|' | sort) >"$pkg/DEBIAN/conffiles"
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$pkg/DEBIAN/md5sums"
(cd "$dbg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$dbg/DEBIAN/md5sums"

installed_size() { du -sk --exclude=DEBIAN "$1" | cut -f1; }
# The maintainer scripts call adduser; systemctl only where systemd runs.
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: klvmanager
Version: $version
Architecture: $arch
Maintainer: klvmanager maintainers <klvmanager@localhost>
Installed-Size: $(installed_size "$pkg")
Depends: $shlibs, adduser
Section: net
Priority: optional
Description: gateway for building and plant automation
 One process hosts many devices: an MQTT control channel with enciphered JSON
 RPC, field values from Modbus TCP, peer gateways and MQTT, ClickHouse history,
 and control logic (targets, automation flows, hooks, power groups, heated
 floors, Lua scripts). Runs as the systemd service klvmanager.service.
CONTROL
cat >"$dbg/DEBIAN/control" <<CONTROL
Package: klvmanager-dbgsym
Source: klvmanager
Version: $version
Architecture: $arch
Maintainer: klvmanager maintainers <klvmanager@localhost>
Installed-Size: $(installed_size "$dbg")
Depends: klvmanager (= $version)
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: ${build_ids[*]}
Description: debug symbols for klvmanager
CONTROL

mkdir -p "$out"
rm -f "$out"/klvmanager_*.deb "$out"/klvmanager-dbgsym_*.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out/klvmanager_${version}_${arch}.deb" >/dev/null
# The symbols are compressed already (--compress-debug-sections): xz would spend a minute for
# nothing.
dpkg-deb --root-owner-group -Znone --build "$dbg" "$out/klvmanager-dbgsym_${version}_${arch}.deb" >/dev/null
echo "$out/klvmanager_${version}_${arch}.deb"
echo "$out/klvmanager-dbgsym_${version}_${arch}.deb"
