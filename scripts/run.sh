#!/usr/bin/env bash
# Sets everything up, builds, and runs the agent's main job.
#
# With the sample configuration (conf/conf: tunnel host localhost:8443) the
# agent connects to the bundled local cloud: this script makes a throwaway
# certificate authority with a server certificate and a robot's client
# certificate, starts the operator tool robot-cloud as that cloud (robots
# must present a certificate from the CA: the robot is "demo-robot"), and
# starts the agent with the robot's certificate. The agent trusts only the system bundle
# /etc/ssl/certs/ca-certificates.crt, so it runs in a private mount namespace
# with the throwaway CA bound over that path (this needs root; the host's
# file is never changed). The demo pings the robot and lists its services;
# on a terminal, robot-cloud then takes your commands (try `help`).
#
# With any other tunnel host (a real cloud), it just runs the agent:
#   CONF=/etc/robot-agent/conf scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >/dev/null
CONF=${CONF:-conf/conf}
AGENT=build/robot-agent
CLOUD=build/robot-cloud/robot-cloud

host=$(sed -n '/^\[tunnel\]/,/^\[/{s/^[[:space:]]*Host[[:space:]]*[=:][[:space:]]*\([^[:space:];#]*\).*/\1/p}' "$CONF" | head -n1)
if [ "$host" != "localhost:8443" ]; then
  exec "$AGENT" -c "$CONF"
fi

DEMO=build/demo
mkdir -p "$DEMO"
# (Made again when an older run left no robot certificate.)
[ -f "$DEMO/robot.pem" ] || "$CLOUD" --generate-certs "$DEMO" >/dev/null

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO env ROBOT_AGENT_CLIENT_CERT="$DEMO/robot.pem" ROBOT_AGENT_CLIENT_KEY="$DEMO/robot.key" \
  unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && exec "$2" -c "$3"' \
  sh "$DEMO/ca.pem" "$AGENT" "$CONF" &
agent=$!
trap '$SUDO kill "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true' EXIT

echo "== local cloud: robot-cloud on 127.0.0.1:8443; the agent's log follows on stderr"
{
  printf 'ping\nrobots\nping hello-robot\nservices\n'
  if [ -t 0 ]; then cat; fi
} | "$CLOUD" --listen 127.0.0.1:8443 --cert "$DEMO/server.pem" --key "$DEMO/server.key" \
  --robot-ca "$DEMO/ca.pem" --wait 30
