#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the service need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libmosquitto-dev mosquitto mosquitto-clients
  libmodbus-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev
  libssl-dev openssl
  nlohmann-json3-dev
  liblua5.1-0-dev
  libmpfr-dev libgmp-dev
  libre2-dev
  libcctz-dev
  libyaml-cpp-dev
  libtomlplusplus-dev
  libspdlog-dev libfmt-dev
  zlib1g-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libsystemd-dev
  clang libclang-rt-14-dev
  tzdata
  clickhouse-server clickhouse-client
  dpkg-dev binutils systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

# The ClickHouse server is for the tests, which start their own on free ports: the system
# service the package sets up is not wanted.
if printf '%s\n' "${missing[@]}" | grep -qx clickhouse-server && command -v systemctl >/dev/null &&
  systemctl is-enabled clickhouse-server >/dev/null 2>&1; then
  "${sudo_cmd[@]}" systemctl disable --now clickhouse-server >/dev/null 2>&1 || true
fi
