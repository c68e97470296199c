# shellcheck shell=bash
# Helpers shared by the tests that run a packaged unit under a real systemd;
# sourced after ../packaging/testlib.sh, not run.
#
# A container (systemd-nspawn) boots the host's own Debian with systemd as
# its PID 1, a throwaway root, the host's /usr read-only and a network
# namespace of its own that has nothing but loopback (whatever the booted
# system starts, time synchronisation or timers, reaches nothing outside).
# The test names its service in `service` (the unit whose properties `show`
# reads and whose journal `stop_here` prints), keeps its files in `work`,
# and defines `show_logs`, which prints its own logs when it stops after a
# failure.
#
# Every wait is bounded; the container runs under `timeout` and
# `stop_container` ends it by its process id.

container_pid= nspawn_pid= container=

# require_container_tools TOOL...: skips the test unless it runs as root;
# fails it when systemd-nspawn, nsenter, timeout or one of the test's own
# tools is missing.
require_container_tools() {
  [ "$(id -u)" -eq 0 ] || skip "needs root: systemd-nspawn boots a container"
  local tool
  for tool in systemd-nspawn nsenter timeout "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls the command every 0.1 s.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what (waited ${seconds}s)"
  return 1
}

# Ends the test after a failure that leaves nothing further to check.
stop_here() {
  echo "--- journal of $service in the container:" >&2
  [ -n "$container" ] && in_container journalctl -u "$service" --no-pager 2>&1 | tail -n 40 >&2
  show_logs
  finish
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

in_container() { timeout 30 nsenter -t "$container" -a "$@"; }
show() { in_container systemctl show "$service" --value -p "$1"; }

# stop_processes PID...: SIGTERM to each, SIGKILL to one still there after
# 5 s.
stop_processes() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

# Powers the container off, and kills it if it has not ended within 20 s.
stop_container() {
  if [ -n "$container" ] && kill -0 "$container" 2>/dev/null; then
    timeout 20 nsenter -t "$container" -a systemctl poweroff --no-block >/dev/null 2>&1
  fi
  if [ -n "$container_pid" ]; then
    # systemd-nspawn ends when the container's systemd does; `timeout`
    # around it is the last resort.
    for _ in $(seq 1 200); do
      kill -0 "$container_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$container_pid" 2>/dev/null
    [ -n "$nspawn_pid" ] && kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$container_pid" 2>/dev/null
  fi
}

# boot_container NSPAWN_OPTION...: boots the container with the test's own
# options (its --bind-ro of the binary, the unit, its drop-in and
# configuration) and waits until its systemd has booted; sets
# `container` (the container's PID 1 as the host sees it). Skips the test
# when no container boots here. Masked: firstboot, which would wait for
# console input; the wait for a network, which would wait two minutes for a
# link that never comes; the units of tinyproxy, redis-server, haproxy and
# prometheus (installed for other tests), enabled by the presets of an
# empty /etc.
boot_container() {
  timeout --kill-after=10 300 systemd-nspawn -D / --volatile=yes --register=no --keep-unit \
    --private-network \
    --bind-ro=/dev/null:/etc/systemd/system/systemd-firstboot.service \
    --bind-ro=/dev/null:/etc/systemd/system/systemd-networkd-wait-online.service \
    --bind-ro=/dev/null:/etc/systemd/system/tinyproxy.service \
    --bind-ro=/dev/null:/etc/systemd/system/redis-server.service \
    --bind-ro=/dev/null:/etc/systemd/system/haproxy.service \
    --bind-ro=/dev/null:/etc/systemd/system/prometheus.service \
    "$@" \
    --boot -- systemd.firstboot=off </dev/null >"$work/nspawn.log" 2>&1 &
  container_pid=$!

  local boot_start
  boot_start=$(now)
  for _ in $(seq 1 300); do
    find_container && break
    kill -0 "$container_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$container" ]; then
    skip "systemd-nspawn cannot boot a container here: $(tail -n 5 "$work/nspawn.log" | tr '\n' ' ')"
  fi
  for _ in $(seq 1 600); do
    booted && break
    sleep 0.1
  done
  booted || skip "the container's systemd did not finish booting in 60 s: $(in_container systemctl is-system-running 2>&1)"
  echo "container booted in $(elapsed "$boot_start" "$(now)") s"
}

find_container() {
  nspawn_pid=$(pgrep -P "$container_pid" -x systemd-nspawn | head -n 1)
  [ -n "$nspawn_pid" ] && container=$(pgrep -P "$nspawn_pid" -x systemd | head -n 1)
  [ -n "$container" ]
}

booted() {
  local state
  state=$(in_container systemctl is-system-running 2>/dev/null)
  [ "$state" = running ] || [ "$state" = degraded ]
}

# systemd's time of the latest WATCHDOG=1 from the service (a start sets it
# too).
ping_time() { show WatchdogTimestampMonotonic; }

# pinged_again PID: whether that time moved on from `last_ping` (which it
# then updates) while PID is still the service's main process.
pinged_again() {
  local t
  t=$(ping_time)
  [ "$(show MainPID)" = "$1" ] && [ "$t" != "$last_ping" ] && [ "$t" != 0 ] &&
    last_ping=$t
}

# restarted PID: whether a main process other than PID runs, active.
restarted() {
  local pid
  pid=$(show MainPID)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] && [ "$(show ActiveState)" = active ] &&
    [ "$(show SubState)" = running ]
}

# Starts the service; with Type=notify `systemctl start` returns once it
# sent READY=1. Stops the test when the start fails.
start_service() {
  local start_begin out
  start_begin=$(now)
  if ! out=$(in_container systemctl start "$service" 2>&1); then
    fail "systemctl start $service failed: $out"
    stop_here
  fi
  echo "systemctl start returned after $(elapsed "$start_begin" "$(now)") s"
  check "the unit is not Type=notify" test "$(show Type)" = notify
}

# stop_service NOUN: stops the service and checks that it ended cleanly:
# exit status 0 on SIGTERM, and success. NOUN names it in the failures.
stop_service() {
  local stop_begin out
  stop_begin=$(now)
  out=$(in_container systemctl stop "$service" 2>&1) || fail "systemctl stop $service failed: $out"
  echo "systemctl stop returned after $(elapsed "$stop_begin" "$(now)") s"
  check "the $1 did not exit with status 0 on SIGTERM (ExecMainStatus=$(show ExecMainStatus))" \
    test "$(show ExecMainStatus)" = 0
  check "the stop did not end in success (Result=$(show Result))" test "$(show Result)" = success
}
