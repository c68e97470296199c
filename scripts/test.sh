#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the unit, integration and
# end-to-end tests through CTest; an optimised (Release) build of the agent
# and the benchmark, so that it keeps compiling; the tunnel's tests again under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer;
# the lock annotations of the tunnel, the logger, the service and the cloud
# node through clang's thread-safety analysis; and
# each fuzz target for a short while.
# FUZZ_SECONDS (default 60) sets how long each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

echo "== tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600

# The benchmark measures a Release build; GCC warns differently at -O3, and
# warnings are errors. Compile only, no tests: the agent, the operator's
# cloud tool, the benchmarks and the libraries they use.
echo "== Release build of everything but the tests"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release

# Debian's gRPC is not instrumented; the only leak LeakSanitizer finds there
# is c-ares' resolver cache for "localhost", which is not ours.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== tunnel and gateway tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_AGENT_BENCH=OFF \
  -DROBOT_AGENT_SANITIZE=address,undefined >/dev/null
cmake --build build-asan --target tunnel_tests reflection_test cloud_peer_test \
  robot_cloud_routing_test
ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 \
  -R 'TunnelTest|ReverseTunnelServer|Robustness|WireTest|SendQueueTest|ServerReflection|CloudPeerTest|RobotCloud(Routing|Forwarding|Bridge|GatewayAuth)Test'

echo "== tunnel and watchdog tests under ThreadSanitizer (in-memory tunnel)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_AGENT_BENCH=OFF \
  -DROBOT_AGENT_SANITIZE=thread >/dev/null
cmake --build build-tsan --target tunnel_tests notify_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure --timeout 600 \
  -R 'TunnelTest|ReverseTunnelServer|Robustness|WireTest|SendQueueTest|NotifySocketTest|WatchdogTest|ProgressTrackerTest|ParseWatchdogIntervalTest'

echo "== the lock annotations, checked by clang (-Wthread-safety -Werror)"
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DROBOT_AGENT_BENCH=OFF >/dev/null
cmake --build build-clang --target base grpctunnel grpctunnel_cloud grpctunnel_testing journal notify \
  service cloud_node

echo "== fuzz targets, ${FUZZ_SECONDS}s each"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_AGENT_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DROBOT_AGENT_BENCH=OFF \
  -DROBOT_AGENT_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build build-fuzz --target ini_fuzz tunnel_fuzz cloud_tunnel_fuzz
mkdir -p build-fuzz/corpus/ini build-fuzz/corpus/tunnel build-fuzz/corpus/cloud_tunnel
build-fuzz/fuzz/ini_fuzz -dict=fuzz/ini.dict -max_len=4096 -max_total_time="$FUZZ_SECONDS" -timeout=10 \
  build-fuzz/corpus/ini fuzz/corpus/ini
build-fuzz/fuzz/tunnel_fuzz -max_len=2048 -max_total_time="$FUZZ_SECONDS" -timeout=30 -rss_limit_mb=4096 \
  build-fuzz/corpus/tunnel
build-fuzz/fuzz/cloud_tunnel_fuzz -max_len=4096 -max_total_time="$FUZZ_SECONDS" -timeout=10 \
  build-fuzz/corpus/cloud_tunnel

echo "== all tests passed"
