#!/usr/bin/env bash
# Runs `tunnel_bench all` several times and prints the median and the range
# of each figure line, and how busy the machine was during each run besides
# the benchmark's own processes (the benchmark, its direct server and
# robot-agent). Needs root, like `tunnel_bench all`.
#
#   bench/tunnel/runs.sh [BUILD_DIR] [TUNNEL_BENCH OPTIONS]   (default: build-release)
#
# RUNS (default 3): how many runs. Each run's whole output is kept in $OUT.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build-release}
shift || true
RUNS=${RUNS:-3}
OUT=${OUT:-$BUILD/runs}
BENCH="$BUILD/bench/tunnel/tunnel_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build the tunnel_bench target first" >&2; exit 1; }
mkdir -p "$OUT"
HZ=$(getconf CLK_TCK)

# Busy and total clock ticks of all CPUs, from /proc/stat.
cpu_ticks() {
  awk '/^cpu / { busy = $2 + $3 + $4 + $7 + $8; print busy, busy + $5 + $6 + $9 }' /proc/stat
}

# CPU seconds of every child this shell has waited for (the benchmark, and
# the children it waited for), from the second line of `times` saved in $1.
# `times` itself must run in this shell, not in a $(...) subshell.
children_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$1"
}

for i in $(seq "$RUNS"); do
  read -r busy0 _ < <(cpu_ticks)
  times >"$OUT/times.before"
  start=$(date +%s.%N)
  if ! "$BENCH" all "$@" >"$OUT/run$i.txt" 2>"$OUT/run$i.err"; then
    echo "run $i failed; see $OUT/run$i.err" >&2
    tail -20 "$OUT/run$i.err" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  times >"$OUT/times.after"
  read -r busy1 _ < <(cpu_ticks)
  awk -v i="$i" -v b="$((busy1 - busy0))" -v hz="$HZ" -v start="$start" -v end="$end" \
    -v cpu0="$(children_cpu "$OUT/times.before")" -v cpu1="$(children_cpu "$OUT/times.after")" \
    -v cores="$(nproc)" 'BEGIN {
    w = end - start; own = cpu1 - cpu0
    printf "run %d: %.0f s; cores busy: all %.2f, the benchmark %.2f, others %.2f (of %d)\n",
      i, w, b / hz / w, own / w, (b / hz - own) / w, cores }'
done

echo "figure           median      min      max"
cat "$OUT"/run*.txt | awk -F'\t' '$1 == "figure" { print $2, $3 }' | sort -k1,1 -k2,2g |
  awk '{ v[$1, ++n[$1]] = $2 }
    END { for (f in n) {
            c = n[f]; m = c % 2 ? v[f, (c + 1) / 2] : (v[f, c / 2] + v[f, c / 2 + 1]) / 2
            printf "%-14s %8.3f %8.3f %8.3f\n", f, m, v[f, 1], v[f, c] } }' | sort
