#!/usr/bin/env bash
# The package's maintainer scripts in a throwaway root (DPKG_ROOT), with the commands that would
# change the machine (user creation, chown, systemctl) replaced by stubs that log their calls:
# first installation with and without devices, a second configure, upgrades of a running and a
# stopped service, a machine without systemd, removal and purge.
# Usage: maintainer_scripts_test.sh <packaging/debian directory>
set -euo pipefail
scripts="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stubs: users and groups live in $work/users ("passwd:name", "group:name"); every call is logged in $work/calls.
stubs="$work/stubs"
mkdir -p "$stubs"
for cmd in adduser addgroup chown systemctl; do
  cat >"$stubs/$cmd" <<STUB
#!/bin/sh
echo "$cmd \$*" >>"$work/calls"
case "$cmd \$*" in
  "adduser "*) for a; do last="\$a"; done; echo "passwd:\$last" >>"$work/users" ;;
  "addgroup "*) for a; do last="\$a"; done; echo "group:\$last" >>"$work/users" ;;
  "systemctl is-active"*) [ -e "$work/active" ] ;;
esac
STUB
done
cat >"$stubs/getent" <<STUB
#!/bin/sh
grep -qx "\$1:\$2" "$work/users" 2>/dev/null
STUB
chmod +x "$stubs"/*

# A root as the package unpacks it.
fresh_root() {
  rm -rf "$work/root" "$work/calls" "$work/users" "$work/active"
  touch "$work/calls"
  mkdir -p "$work/root/etc/klvmanager/configs" "$work/root/usr/lib/klvmanager" \
    "$work/root/var/lib/klvmanager" "$work/root/var/log/klvmanager" "$work/root/run/systemd/system"
  echo "directory: /etc/klvmanager/configs" >"$work/root/etc/klvmanager/klvmanager.yaml"
  chmod 0644 "$work/root/etc/klvmanager/klvmanager.yaml"
  echo binary >"$work/root/usr/lib/klvmanager/klvmanager"
}
run() {  # script, arguments...
  : >"$work/calls"
  env DPKG_ROOT="$work/root" PATH="$stubs:$PATH" sh "$scripts/$1" "${@:2}" ||
    fail "$1 $* exited with $?"
}
called() { grep -qx -- "$1" "$work/calls"; }
calls_matching() { grep -c -- "$1" "$work/calls" || true; }

# First installation, empty device tree: user and group made, directories handed to the
# service, the settings closed to others, and the service neither enabled nor started.
fresh_root
run postinst configure
called "addgroup --system --quiet klvmanager" || fail "first install: no group made"
[ "$(calls_matching '^adduser --system .* klvmanager$')" = 1 ] || fail "first install: no system user made"
for d in /var/lib/klvmanager /var/log/klvmanager /etc/klvmanager/configs /usr/lib/klvmanager; do
  called "chown klvmanager:klvmanager $work/root$d" || fail "first install: $d not handed to the service"
done
called "chown root:klvmanager $work/root/etc/klvmanager/klvmanager.yaml" || fail "settings not given to the group"
[ "$(stat -c %a "$work/root/etc/klvmanager/klvmanager.yaml")" = 640 ] || fail "settings readable by everybody"
[ "$(calls_matching 'enable\|start')" = 0 ] || fail "first install without devices started the service: $(cat "$work/calls")"

# Configured again (the user exists now): nothing made twice, nothing started.
run postinst configure
[ "$(calls_matching '^add')" = 0 ] || fail "second configure made the user again"
[ "$(calls_matching 'enable\|start')" = 0 ] || fail "second configure started the service"

# The operator deleted the settings file (the KLV_* variables configure the service): an upgrade
# still configures.
rm "$work/root/etc/klvmanager/klvmanager.yaml"
run postinst configure 1.0.0+1.gabc
[ ! -e "$work/root/etc/klvmanager/klvmanager.yaml" ] || fail "configure made a settings file"

# First installation onto a device tree that holds devices: enabled and started.
fresh_root
mkdir "$work/root/etc/klvmanager/configs/site.globalid"
run postinst configure
called "systemctl enable --now klvmanager.service" || fail "install with devices did not start the service"

# Upgrades: a running service is restarted on the new executable, a stopped one stays stopped
# (even with devices).
touch "$work/active"
run postinst configure 1.0.0+1.gabc
called "systemctl restart klvmanager.service" || fail "upgrade did not restart the running service"
rm "$work/active"
run postinst configure 1.0.0+1.gabc
[ "$(calls_matching 'enable\|start')" = 0 ] || fail "upgrade started a stopped service: $(cat "$work/calls")"

# No systemd running (a container, a chroot): no systemctl at all.
rm -r "$work/root/run/systemd"
run postinst configure
[ "$(calls_matching systemctl)" = 0 ] || fail "systemctl called without systemd"
mkdir -p "$work/root/run/systemd/system"

# Removal stops and disables; what the self-update left goes; the device tree stays.
run prerm remove
called "systemctl disable --now klvmanager.service" || fail "remove did not stop and disable"
run prerm upgrade 1.0.0+2.gdef
[ "$(calls_matching 'disable\|stop')" = 0 ] || fail "upgrade stopped the service in prerm"
rm "$work/root/usr/lib/klvmanager/klvmanager"  # dpkg removes its own file
echo old >"$work/root/usr/lib/klvmanager/klvmanager.old"
echo cut >"$work/root/usr/lib/klvmanager/klvmanager.new.Ab12Cd"
run postrm remove
[ ! -e "$work/root/usr/lib/klvmanager" ] || fail "remove left $(ls "$work/root/usr/lib/klvmanager")"
[ -d "$work/root/etc/klvmanager/configs/site.globalid" ] || fail "remove took the device tree"
[ -d "$work/root/var/log/klvmanager" ] || fail "remove took the logs"

# Purge: logs and state go; the device tree stays while it holds devices, and goes when empty.
run postrm purge
{ [ ! -e "$work/root/var/log/klvmanager" ] && [ ! -e "$work/root/var/lib/klvmanager" ]; } ||
  fail "purge kept logs or state"
[ -d "$work/root/etc/klvmanager/configs/site.globalid" ] || fail "purge took a device tree with devices"
rmdir "$work/root/etc/klvmanager/configs/site.globalid"
rm "$work/root/etc/klvmanager/klvmanager.yaml"  # dpkg purges its conffile
run postrm purge
[ ! -e "$work/root/etc/klvmanager" ] || fail "purge kept an empty /etc/klvmanager"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "maintainer scripts: all cases passed"
