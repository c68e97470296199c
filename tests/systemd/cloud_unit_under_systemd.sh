#!/bin/bash
# The node's packaged unit (robot-cloud.service) under a real systemd: a
# container boots the host's own Debian (systemd as its PID 1, a throwaway
# root, the host's /usr read-only) with the built node, the unit, the
# shipped /etc/default/robot-cloud (its options set for the test) and the
# node's certificate and key in /etc/robot-cloud bound in. On the
# container's own loopback (a private network namespace) the real agent is
# the robot, trusting the test's CA, and Debian's python3-grpcio the gateway
# client.
#
#   cloud_unit_under_systemd.sh ROBOT_CLOUD AGENT UNIT ENVIRONMENT_FILE
#
# What it checks, in order:
#   - `systemctl start` returns (READY=1), the service is active (running)
#     under its dynamic user, with "Serving 0 robots ..." as its status;
#   - the node read its certificate as a credential (it is readable by root
#     only on the host side);
#   - a robot connects: the status says "Serving 1 robots"; a call through
#     the gateway reaches it and comes back;
#   - WATCHDOG=1 arrives while it serves; SIGSTOP to the node: the watchdog
#     (4 s in the test drop-in) has systemd kill it and start it again, and
#     the robot comes back to the new node;
#   - `systemctl stop`: "stopping" in the journal, exit status 0.
#
# Exit status: 0 passed; 77 skipped (not root, or no container boots here,
# with the reason); 1 failed. Every wait is bounded; the container runs
# under `timeout` and is stopped by its process id on every way out.
set -u
cloud=$(realpath "$1") agent=$(realpath "$2") unit=$(realpath "$3") environment_template=$4
# shellcheck source=../packaging/testlib.sh
. "$(dirname "$0")/../packaging/testlib.sh"
# shellcheck source=container.sh
. "$(dirname "$0")/container.sh"

require_container_tools unshare /usr/bin/python3

readonly watchdog_sec=4
readonly robots_port=8443 gateway_port=50051

work=$(mktemp -d "${TMPDIR:-/tmp}/robot-cloud-systemd.XXXXXX")
chmod 755 "$work"
readonly service=robot-cloud
agent_pid=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  stop_processes $agent_pid
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2317  # run by stop_here
show_logs() {
  echo "--- robot-agent:" >&2
  tail -n 20 "$work/agent.log" >&2 2>/dev/null
}

# ---- What the container gets: the node's certificate and key, readable by
# root only (systemd hands them over as credentials), the environment file
# with the test's options, and a drop-in that runs the bound binary with a
# short watchdog and restart pause.
"$cloud" --generate-certs "$work/pki" >/dev/null || { fail "robot-cloud --generate-certs failed"; finish; }
mkdir -p "$work/etc" "$work/dropin"
cp "$work/pki/server.pem" "$work/pki/server.key" "$work/etc/"
chmod 600 "$work/etc/server.pem" "$work/etc/server.key"
chmod 644 "$work/pki/ca.pem"
sed '/^ROBOT_CLOUD_OPTIONS=/d' "$environment_template" >"$work/environment"
printf 'ROBOT_CLOUD_OPTIONS=--listen 127.0.0.1:%s --expose 127.0.0.1:%s\n' \
  "$robots_port" "$gateway_port" >>"$work/environment"
chmod 600 "$work/environment"
cat >"$work/dropin/test.conf" <<EOF
[Service]
ExecStart=
ExecStart=/opt/robot-cloud/robot-cloud --service --cert server.pem --key server.key \$ROBOT_CLOUD_OPTIONS
WatchdogSec=${watchdog_sec}s
RestartSec=1s
EOF
printf '[tunnel]\nHost = 127.0.0.1:%s\n' "$robots_port" >"$work/agent.conf"
chmod 644 "$work/agent.conf"

# ---- Boot, with the node, its unit, drop-in, environment file and the
# directory of its certificate and key.
boot_container \
  --bind-ro="$cloud":/opt/robot-cloud/robot-cloud \
  --bind-ro="$unit":/etc/systemd/system/robot-cloud.service \
  --bind-ro="$work/dropin":/etc/systemd/system/robot-cloud.service.d \
  --bind-ro="$work/etc":/etc/robot-cloud \
  --bind-ro="$work/environment":/etc/default/robot-cloud

# ---- Start: Type=notify returns once the node sent READY=1.
start_service
check "the watchdog is not the drop-in's ${watchdog_sec}s" test "$(show WatchdogUSec)" = "${watchdog_sec}s"
status_is() { [[ "$(show StatusText)" == "$1"* ]]; }
check "the status is not 'Serving 0 robots': $(show StatusText)" status_is "Serving 0 robots (limit "
status=$(in_container systemctl status robot-cloud --no-pager 2>&1)
check "systemctl status does not show active (running): $status" grep -q 'Active: active (running)' <<<"$status"
first_pid=$(show MainPID)
uid=$(in_container cat "/proc/$first_pid/status" | sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p')
check "the node runs as root (uid '$uid'), not as its dynamic user" test -n "$uid" -a "$uid" != 0

# ---- A robot: the real agent on the container's loopback, trusting the
# test's CA (bound over the system bundle in a mount namespace of its own).
nsenter -t "$container" -n unshare -m /bin/sh -c '
  mount --make-rprivate / && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt &&
  exec "$2" -c "$3"' sh "$work/pki/ca.pem" "$agent" "$work/agent.conf" >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_for 30 "the status never said 'Serving 1 robots' ($(show StatusText))" \
  status_is "Serving 1 robots" || stop_here

# A call through the gateway: the robot's ping answers with the request's
# data.
call_through_gateway() {
  timeout 20 nsenter -t "$container" -n /usr/bin/python3 - "$gateway_port" <<'EOF'
import sys, grpc
channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
ping = channel.unary_unary("/robot_ping.RobotPingService/Ping")
# robot_ping.PingRequest{data: "hello"}: field 1, length-delimited.
reply = ping(b"\x0a\x05hello", timeout=10)
sys.exit(0 if b"hello" in reply else 1)
EOF
}
wait_for 30 "no answer from the robot through the gateway" call_through_gateway || stop_here

# ---- The watchdog. While the node serves its pings arrive: systemd's time
# of the latest one moves on while the same node runs.
last_ping=$(ping_time)
wait_for 20 "systemd saw no WATCHDOG=1 from the serving node" pinged_again "$first_pid"
wait_for 20 "systemd saw no second WATCHDOG=1 from the serving node" pinged_again "$first_pid"

# A frozen node sends no WATCHDOG=1: systemd kills it and starts a new one,
# to which the robot comes back.
stop_at=$(now)
in_container kill -STOP "$first_pid" || fail "kill -STOP $first_pid failed"
wait_for 60 "systemd did not restart the frozen node (NRestarts=$(show NRestarts), Result=$(show Result))" \
  restarted "$first_pid" || stop_here
echo "kill -STOP to a new node: $(elapsed "$stop_at" "$(now)") s (WatchdogSec=${watchdog_sec}s, RestartSec=1s)"
journal=$(in_container journalctl --no-pager -u robot-cloud 2>&1)
check "the journal has no watchdog timeout of robot-cloud" \
  grep -q "robot-cloud.service: Watchdog timeout (limit ${watchdog_sec}s)" <<<"$journal"
wait_for 60 "the robot did not come back to the new node ($(show StatusText))" \
  status_is "Serving 1 robots" || stop_here
wait_for 30 "no answer through the new node's gateway" call_through_gateway

# ---- A clean stop.
stop_service node
journal=$(in_container journalctl -u robot-cloud --no-pager -o cat 2>&1)
check "the journal has no 'robot-cloud: stopping'" grep -q '^robot-cloud: stopping$' <<<"$journal"

finish
