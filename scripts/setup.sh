#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages, then
# configures and builds the project into ./build. Safe to run again: when
# everything is present it skips apt and only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  grpc-proto golang-github-gogo-googleapis-dev
  python3 python3-grpcio
  libhiredis-dev redis-server haproxy  # robot-cloud's fleet registry; its end-to-end test
  prometheus-cpp-dev prometheus  # robot-cloud's /metrics; its end-to-end test with a real Prometheus
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  systemd systemd-container util-linux procps tinyproxy iproute2 nftables
  dpkg-dev
  linux-perf  # perf, for bench/tunnel/profile.sh
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR"
