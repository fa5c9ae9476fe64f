#!/usr/bin/env bash
# The version text written by cmake/Version.cmake, for the kinds of source tree a build meets:
# a clean checkout, one with changed tracked files, one with only untracked files, a tarball, and
# a tarball unpacked inside some other repository. A second run on an unchanged tree must leave
# the file as it was (so a build compiles nothing), and a new commit must change it.
# Usage: version_script_test.sh <path of cmake/Version.cmake>
set -euo pipefail
script="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

text_of() {  # source dir -> the version text it gets
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/out.cpp" -DPROJECT_VERSION=2.3.4 -P "$script"
  sed -n 's/.*return "\(.*\)";.*/\1/p' "$work/out.cpp"
}
expect() {  # name, pattern (extended regex), source dir
  local got
  got="$(text_of "$3")"
  [[ "$got" =~ ^$2$ ]] || fail "$1: got '$got', wanted /$2/"
}

git_in() { git -C "$1" -c user.name=t -c user.email=t@t -c commit.gpgsign=false "${@:2}"; }

repo="$work/repo"
mkdir -p "$repo"
git_in "$repo" init -q
echo a >"$repo/file"
git_in "$repo" add file
git_in "$repo" commit -q -m one
hash="$(git -C "$repo" rev-parse --short HEAD)"

expect "clean checkout" "2\.3\.4\+1\.g$hash" "$repo"
echo untracked >"$repo/new"
expect "untracked files only" "2\.3\.4\+1\.g$hash" "$repo"
echo b >>"$repo/file"
expect "changed tracked file" "2\.3\.4\+1\.g$hash-dirty" "$repo"
git_in "$repo" commit -q -am two
expect "second commit" "2\.3\.4\+2\.g[0-9a-f]+" "$repo"
[ "$(text_of "$repo")" != "2.3.4+1.g$hash" ] || fail "a new commit kept the old text"

before="$(stat -c %Y.%y "$work/out.cpp")"
sleep 1
text_of "$repo" >/dev/null
[ "$(stat -c %Y.%y "$work/out.cpp")" = "$before" ] || fail "an unchanged tree rewrote the file"

# Built as root in a checkout that another user owns (the package build installs its
# dependencies, so it runs as root): the text still names the commit.
if [ "$(id -u)" = 0 ]; then
  foreign="$work/foreign"
  cp -a "$repo" "$foreign"
  chown -R nobody "$foreign"
  expect "checkout owned by another user" "2\.3\.4\+2\.g[0-9a-f]+" "$foreign"
fi

mkdir -p "$work/tarball"
expect "not a checkout" "2\.3\.4\+unknown" "$work/tarball"
mkdir -p "$repo/vendor/unpacked"
expect "unpacked inside another repository" "2\.3\.4\+unknown" "$repo/vendor/unpacked"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "version script: all cases passed"
