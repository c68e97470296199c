#!/bin/bash
# The packaged unit under a real systemd: a container boots the host's own
# Debian (systemd 252 as its PID 1, a throwaway root, the host's /usr
# read-only) with the built agent, the unit and a test drop-in bound in. On
# the container's own loopback (a private network namespace) run robot-cloud
# as the cloud, with a throwaway CA that the container trusts in place of
# the system bundle, and tinyproxy as the robot's HTTP proxy, which the
# unit's /etc/default/robot-agent names (with credentials the proxy demands).
#
#   unit_under_systemd.sh AGENT ROBOT_CLOUD UNIT ENVIRONMENT_FILE
#
# What it checks, in order:
#   - `systemctl start` returns (READY=1) and the service is active (running)
#     with the status line "Connected to 127.0.0.1:PORT, serving (cycle 1)";
#   - the tunnel went through the proxy (CONNECT in its log), a ping from the
#     cloud comes back, and the proxy password is nowhere in the journal;
#   - SIGSTOP to the agent: the watchdog (4 s in the test drop-in) has
#     systemd kill it and start it again, and the new agent connects;
#   - `systemctl stop`: STOPPING, "Stopping on SIGTERM", exit status 0.
#
# Exit status: 0 passed; 77 skipped (not root, or no container boots here,
# with the reason); 1 failed. Every wait is bounded; the container runs
# under `timeout` and is stopped by its process id on every way out.
set -u
agent=$1 cloud=$2 unit=$3 environment_template=$4
# shellcheck source=../packaging/testlib.sh
. "$(dirname "$0")/../packaging/testlib.sh"
# shellcheck source=container.sh
. "$(dirname "$0")/container.sh"

require_container_tools tinyproxy

readonly watchdog_sec=4
readonly password="pr0xy-S3cret-$$"
readonly cloud_port=8443 proxy_port=3128

work=$(mktemp -d "${TMPDIR:-/tmp}/robot-agent-systemd.XXXXXX")
chmod 755 "$work"
readonly service=robot-agent
cloud_pid= proxy_pid=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  stop_container
  exec 3>&- 2>/dev/null
  stop_processes $cloud_pid $proxy_pid
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2317  # run by stop_here
show_logs() {
  echo "--- robot-cloud:" >&2
  cat "$work/cloud.err" "$work/cloud.out" >&2 2>/dev/null
}

# ---- What the container gets: the agent's configuration, the test CA,
# the environment file (the shipped one with the proxy set), and a drop-in
# that runs the bound binary with a short watchdog and restart pause.
"$cloud" --generate-certs "$work/pki" >/dev/null || { fail "robot-cloud --generate-certs failed"; finish; }
mkdir -p "$work/dropin"
printf '[tunnel]\nHost = 127.0.0.1:%s\n' "$cloud_port" >"$work/conf"
chmod 644 "$work/conf" "$work/pki/ca.pem"
cp "$environment_template" "$work/environment"
printf 'https_proxy=http://robot:%s@127.0.0.1:%s\n' "$password" "$proxy_port" >>"$work/environment"
chmod 600 "$work/environment"
cat >"$work/dropin/test.conf" <<EOF
[Service]
ExecStart=
ExecStart=/opt/robot-agent/robot-agent -c /etc/robot-agent/conf
WatchdogSec=${watchdog_sec}s
RestartSec=1s
EOF

# ---- Boot, with the agent, its unit, drop-in, configuration and
# environment file, and the test CA in place of the system bundle.
boot_container \
  --bind-ro="$agent":/opt/robot-agent/robot-agent \
  --bind-ro="$unit":/etc/systemd/system/robot-agent.service \
  --bind-ro="$work/dropin":/etc/systemd/system/robot-agent.service.d \
  --bind-ro="$work/conf":/etc/robot-agent/conf \
  --bind-ro="$work/environment":/etc/default/robot-agent \
  --bind-ro="$work/pki/ca.pem":/etc/ssl/certs/ca-certificates.crt

# ---- On the container's loopback, run from the host's file system: the
# cloud (robot-cloud, commands from a pipe this script holds open) and the
# robot's proxy (tinyproxy, CONNECT to the cloud's port only, for one user
# with a password). Every port is free in a fresh network namespace.
# (nsenter is called directly: it becomes the program, so that $! is the
# process the clean-up ends.)
mkfifo "$work/cloud.in"
nsenter -t "$container" -n "$cloud" --listen "127.0.0.1:$cloud_port" \
  --cert "$work/pki/server.pem" --key "$work/pki/server.key" --wait 60 \
  <"$work/cloud.in" >"$work/cloud.out" 2>"$work/cloud.err" &
cloud_pid=$!
exec 3>"$work/cloud.in"
cat >"$work/tinyproxy.conf" <<EOF
Port $proxy_port
Listen 127.0.0.1
Timeout 60
LogFile "$work/tinyproxy.log"
LogLevel Info
MaxClients 20
Allow 127.0.0.1
BasicAuth robot $password
ConnectPort $cloud_port
EOF
: >"$work/tinyproxy.log"
nsenter -t "$container" -n tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 &
proxy_pid=$!
cloud_listening() { grep -q "listening on 127.0.0.1:$cloud_port" "$work/cloud.err"; }
wait_for 15 "robot-cloud did not start listening" cloud_listening || stop_here
proxy_listening() { grep -q 'Starting main loop' "$work/tinyproxy.log"; }
wait_for 15 "tinyproxy did not start" proxy_listening || stop_here

# ---- Start: Type=notify returns once the agent sent READY=1.
start_service
check "the unit's NotifyAccess is not main" test "$(show NotifyAccess)" = main
check "the watchdog is not the drop-in's ${watchdog_sec}s" test "$(show WatchdogUSec)" = "${watchdog_sec}s"

serving_text="Connected to 127.0.0.1:$cloud_port, serving (cycle 1)"
serving() { [ "$(show StatusText)" = "$serving_text" ]; }
wait_for 30 "the status line never became '$serving_text'" serving || stop_here
status=$(in_container systemctl status robot-agent --no-pager 2>&1)
check "systemctl status does not show active (running): $status" grep -q 'Active: active (running)' <<<"$status"
check "systemctl status does not show the status line: $status" grep -qF "Status: \"$serving_text\"" <<<"$status"
first_pid=$(show MainPID)
uid=$(in_container cat "/proc/$first_pid/status" | sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p')
check "the agent runs as root (uid '$uid'), not as its dynamic user" test -n "$uid" -a "$uid" != 0

# ---- Through the proxy, and a ping from the cloud.
check "the proxy's log has no CONNECT to the cloud" grep -q "CONNECT 127.0.0.1:$cloud_port " "$work/tinyproxy.log"
echo ping >&3
pong() { grep -q '^pong from #1' "$work/cloud.out"; }
wait_for 30 "no pong from the robot through the tunnel" pong
journal=$(in_container journalctl -u robot-agent --no-pager -o cat 2>&1)
check "the journal does not name the proxy with the password masked: $journal" \
  grep -qF "HTTP proxy for the cloud connection: http://robot:****@127.0.0.1:$proxy_port (https_proxy)" <<<"$journal"
check "the proxy password is in the journal" test "$(grep -c -- "$password" <<<"$journal")" = 0

# ---- The watchdog. While the agent serves, its pings arrive: systemd's time
# of the latest one moves on while the same agent runs (a start sets that
# time too, so two changes are waited for).
last_ping=$(ping_time)
wait_for 20 "systemd saw no WATCHDOG=1 from the serving agent" pinged_again "$first_pid"
wait_for 20 "systemd saw no second WATCHDOG=1 from the serving agent" pinged_again "$first_pid"
check "the agent was restarted before it was frozen (NRestarts=$(show NRestarts))" \
  test "$(show NRestarts)" = 0

# A frozen agent sends no WATCHDOG=1, so systemd kills it and starts a new
# one, which connects again.
stop_at=$(now)
in_container kill -STOP "$first_pid" || fail "kill -STOP $first_pid failed"
wait_for 60 "systemd did not restart the frozen agent (NRestarts=$(show NRestarts), Result=$(show Result))" \
  restarted "$first_pid" || stop_here
restarted_at=$(now)
second_tunnel() { grep -q '^robot connected: #2 ' "$work/cloud.err"; }
wait_for 30 "no tunnel from the new agent" second_tunnel || stop_here
reconnected_at=$(now)
wait_for 30 "the new agent's status line never became '$serving_text'" serving
echo "kill -STOP to a new agent: $(elapsed "$stop_at" "$restarted_at") s; to its tunnel: $(elapsed "$stop_at" "$reconnected_at") s (WatchdogSec=${watchdog_sec}s, RestartSec=1s)"
check "NRestarts is not 1 after the watchdog restart" test "$(show NRestarts)" = 1
journal=$(in_container journalctl --no-pager -o short-precise -u robot-agent 2>&1)
echo "systemd on the restart:"
grep -E 'Watchdog timeout|Killing process|Main process exited|Scheduled restart|Started ' <<<"$journal" | sed 's/^/  /'
check "the journal has no watchdog timeout of robot-agent" \
  grep -q "robot-agent.service: Watchdog timeout (limit ${watchdog_sec}s)" <<<"$journal"
echo 'ping #2' >&3
pong_again() { grep -q '^pong from #2' "$work/cloud.out"; }
wait_for 30 "no pong through the new agent's tunnel" pong_again

# ---- A clean stop.
stop_service agent
journal=$(in_container journalctl -u robot-agent --no-pager -o cat 2>&1)
check "the journal has no 'Stopping on SIGTERM' from the agent" \
  grep -q '^[0-9]* \[INFO\] Stopping on SIGTERM ' <<<"$journal"

finish
