#!/usr/bin/env bash
# Where each serving process spends its time with 64 calls in flight. Runs
# `tunnel_bench all` with one long calls/s phase, twice:
#  1. perf record (software clock: this machine has no hardware counters)
#     samples the direct server, then robot-agent, during their phase;
#  2. perf trace counts their system calls over the whole phase, which the
#     run's own calls/s figure turns into system calls per call.
# Needs root and linux-perf. Writes everything to $OUT and prints a summary.
#
#   bench/tunnel/profile.sh [BUILD_DIR]        (default: build-release)
#
# SAMPLE_SECONDS (default 5): how long perf record samples each process.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build-release}
OUT=${OUT:-$BUILD/profile}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-5}
BENCH="$BUILD/bench/tunnel/tunnel_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build the tunnel_bench target first" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is missing (apt-get install linux-perf)" >&2; exit 1; }
mkdir -p "$OUT"
WINDOW=$((SAMPLE_SECONDS + 2))  # seconds of the calls/s phase
bench=""
trap '[ -z "$bench" ] || kill "$bench" 2>/dev/null || true' EXIT

# Waits (at most 120 s) for a line of $1 that matches $2.
wait_for() {
  for _ in $(seq 1200); do
    grep -q -- "$2" "$1" && return 0
    kill -0 "$bench" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $2" >&2
  return 1
}

# Runs the benchmark as run $1 and calls $2 MODE PID for the direct server
# and then for robot-agent, each as its calls/s phase starts.
run() {
  local name=$1 sampler=$2 log="$OUT/$1.progress.log" pid
  "$BENCH" all --latency-calls 0 --in-flight 64 --duration "$WINDOW" --bulk-bytes none \
    >"$OUT/$name.figures.txt" 2>"$log" &
  bench=$!
  wait_for "$log" "the direct server runs as process"
  pid=$(sed -n 's/.*the direct server runs as process \([0-9]*\).*/\1/p' "$log")
  wait_for "$log" "\[direct\] calls per second"
  "$sampler" direct "$pid"
  wait_for "$log" "robot-agent .* runs as process"
  pid=$(sed -n 's/.*robot-agent .* runs as process \([0-9]*\),.*/\1/p' "$log")
  wait_for "$log" "\[tunnel\] calls per second"
  "$sampler" tunnel "$pid"
  wait "$bench"
  bench=""
}

sample_cpu() {
  sleep 1  # past the warm-up
  perf record -e cpu-clock -F 999 -g -p "$2" -o "$OUT/$1.perf.data" -- sleep "$SAMPLE_SECONDS" \
    2>"$OUT/$1.perf.log"
}

count_syscalls() {
  timeout -s INT "$WINDOW" perf trace -s -p "$2" -o "$OUT/$1.trace.txt" 2>/dev/null || true
}

run sampled sample_cpu
run traced count_syscalls

# "N calls/s" of mode $2's 64-in-flight phase in figures file $1.
calls_per_second() {
  awk -v mode="$2" '/^== / { in_mode = index($0, "== " mode) == 1 }
    in_mode && /^64 in flight:/ { print $4; exit }' "$1"
}

for mode in direct tunnel; do
  rate=$(calls_per_second "$OUT/sampled.figures.txt" "$mode")
  perf report -i "$OUT/$mode.perf.data" --stdio --no-children --sort dso -g none \
    >"$OUT/$mode.dso.txt" 2>/dev/null
  perf report -i "$OUT/$mode.perf.data" --stdio --no-children --sort dso,sym -g none \
    >"$OUT/$mode.sym.txt" 2>/dev/null
  echo "== $mode: CPU samples by shared object ($rate calls/s while sampled; $OUT/$mode.dso.txt)"
  grep -E '^ +[0-9.]+%' "$OUT/$mode.dso.txt" | head -10
  echo "== $mode: hottest symbols ($OUT/$mode.sym.txt)"
  grep -E '^ +[0-9.]+%' "$OUT/$mode.sym.txt" | head -15
  rate=$(calls_per_second "$OUT/traced.figures.txt" "$mode")
  echo "== $mode: system calls per call, all threads summed ($rate calls/s while traced)"
  # perf trace -s prints one table per thread; sum them by system call.
  awk -v calls="$rate" -v seconds="$WINDOW" '
    BEGIN { calls *= seconds }
    $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && NF >= 8 { n[$1] += $2; total += $2 }
    END { printf "  %-20s %8.2f\n", "all", total / calls
          for (s in n) printf "  %-20s %8.2f\n", s, n[s] / calls }' "$OUT/$mode.trace.txt" |
    sort -k2 -n -r | head -12
done
