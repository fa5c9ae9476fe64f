#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service and runs it on a copy of the bundled
# example (run/ holds the copy, the log file and the crash records). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
rm -rf run && mkdir -p run && cp -r examples/configs run/configs
cd run
export KLV_DIRECTORY=configs
exec ../build/klvmanager "$@"
