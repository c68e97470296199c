#!/bin/bash
# Runs robot-agent against a real systemd-journald and exports the agent's
# journal entries.
#
#   unshare -m --propagation private journald_roundtrip.sh AGENT CONFIG OUT_DIR
#
# Must run in a private mount namespace: it mounts tmpfs over /run/systemd,
# /run/log and /var/log/journal, so journald's sockets and files exist only
# inside the namespace and vanish with it. Writes to OUT_DIR:
#   agent.stdout, agent.stderr, agent.status   what the agent did
#   entries.export                             the agent's entries, journalctl -o export
#   journald.log                               journald's own output
# Exit status: 0 done; 77 the machine cannot host the test; other: failure.
set -u
agent=$1 config=$2 out=$3

journald=/lib/systemd/systemd-journald
for tool in "$journald" /usr/bin/journalctl; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 77; }
done
for dir in /run/systemd /run/log /var/log/journal; do
  # Mount points must exist already: nothing is created outside the tmpfs.
  [ -d "$dir" ] || { echo "missing mount point $dir" >&2; exit 77; }
done

mount -t tmpfs tmpfs /run/systemd || exit 77
mount -t tmpfs tmpfs /run/log || exit 77
mount -t tmpfs tmpfs /var/log/journal || exit 77
mkdir -p /run/systemd/journal

# Its own messages go to journald.log rather than the machine's kernel log.
SYSTEMD_LOG_TARGET=console "$journald" >"$out/journald.log" 2>&1 </dev/null &
journald_pid=$!
trap 'kill "$journald_pid" 2>/dev/null; wait "$journald_pid" 2>/dev/null' EXIT

# journald creates its sockets itself; wait at most 10 s for them.
for _ in $(seq 1 200); do
  [ -S /run/systemd/journal/socket ] && break
  sleep 0.05
done
[ -S /run/systemd/journal/socket ] || { echo "journald did not open its socket" >&2; exit 4; }

env -u SPDLOG_STDOUT -u SPDLOG_SYSTEMD -u SPDLOG_LEVEL \
  "$agent" -c "$config" >"$out/agent.stdout" 2>"$out/agent.stderr" </dev/null &
agent_pid=$!
wait "$agent_pid"
echo $? >"$out/agent.status"

# journald stores datagrams as it gets to them; wait at most 10 s for the
# fatal entry (priority 2).
for _ in $(seq 1 200); do
  journalctl -o export "_PID=$agent_pid" >"$out/entries.export" 2>"$out/journalctl.err"
  grep -aq '^PRIORITY=2$' "$out/entries.export" && exit 0
  sleep 0.05
done
echo "the agent's fatal entry did not reach the journal" >&2
exit 5
