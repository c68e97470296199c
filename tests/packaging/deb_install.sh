#!/bin/bash
# Installs the packages into a throwaway root with dpkg and follows each
# through its life: install, a run of the installed program, an upgrade that
# keeps the operator's configuration, removal and purge. robot-agent first,
# then robot-cloud, each on its own, as on a robot and on a cloud host.
#
#   deb_install.sh DEB_DIR
#
# dpkg --root needs a dpkg database in that root: an empty one (status file
# and the info, updates and triggers folders) is enough, with
# --force-depends because the root has none of the libraries installed (the
# agent runs against the host's). --force-script-chrootless runs the
# maintainer scripts with the host's shell and tools instead of chrooting
# into an empty root; dpkg then sets DPKG_ROOT, which deb-systemd-helper
# honours and which keeps the scripts away from the host's systemd. Nothing
# outside the root is written.
set -u
dir=$1
. "$(dirname "$0")/testlib.sh"

[ "$(id -u)" -eq 0 ] || skip "dpkg --root needs root"
debs=("$dir"/robot-agent_*.deb)
[ -f "${debs[0]}" ] || { echo "no package in $dir (packaging.deb_build makes it)" >&2; exit 1; }
deb=${debs[0]}
cloud_debs=("$dir"/robot-cloud_*.deb)
[ -f "${cloud_debs[0]}" ] || { echo "no robot-cloud package in $dir" >&2; exit 1; }
cloud_deb=${cloud_debs[0]}

work=$(mktemp -d "${TMPDIR:-/tmp}/robot-agent-deb.XXXXXX")
root=$work/root
agent_pid=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null
    wait "$agent_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"

dpkg_in_root() {
  if ! dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends \
    --force-unsafe-io "$@" </dev/null >"$work/dpkg.out" 2>&1; then
    cat "$work/dpkg.out" >&2
    fail "dpkg $* failed"
    finish
  fi
}
# status [PACKAGE]: dpkg's state of the package (robot-agent by default).
status() { dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "${1:-robot-agent}" 2>/dev/null; }

conf=$root/etc/robot-agent/conf
unit=/usr/lib/systemd/system/robot-agent.service
wants=$root/etc/systemd/system/multi-user.target.wants/robot-agent.service
mask=$root/etc/systemd/system/robot-agent.service

# Installation: files in place, the conffile recorded, the unit enabled (not
# started: systemd is not running for this root).
dpkg_in_root --install "$deb"
check "not installed after dpkg --install: '$(status)'" test "$(status)" = "ii "
check "the agent is not installed" test -x "$root/usr/bin/robot-agent"
check "the unit is not installed" test -f "$root$unit"
conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}\n' robot-agent)
for conffile in /etc/robot-agent/conf /etc/default/robot-agent; do
  check "dpkg does not record $conffile as a conffile" \
    grep -q "^ $conffile [0-9a-f]\{32\}$" <<<"$conffiles"
done
check "the unit is not enabled for multi-user.target" test "$(readlink "$wants")" = "$unit"

# The operator points the agent at a closed loopback port; an upgrade keeps
# that edit without asking, because the package's version of the file did
# not change. (Reinstalling the same version runs the upgrade path.)
sed -i 's/^Host = localhost:8443$/Host = 127.0.0.1:9/' "$conf"
check "the sample configuration has no 'Host = localhost:8443' to edit" grep -qx 'Host = 127.0.0.1:9' "$conf"
# The same for the service's environment: the operator sets a proxy.
environment=$root/etc/default/robot-agent
proxy_line='https_proxy=http://robot:secret@proxy.example.com:3128'
sed -i "s|^#https_proxy=http://proxy.example.com:3128\$|$proxy_line|" "$environment"
check "the environment file has no '#https_proxy=' example to uncomment" grep -qx "$proxy_line" "$environment"
dpkg_in_root --install "$deb"
check "not installed after the upgrade: '$(status)'" test "$(status)" = "ii "
check "the upgrade replaced the edited configuration" grep -qx 'Host = 127.0.0.1:9' "$conf"
check "the upgrade replaced the edited environment file" grep -qx "$proxy_line" "$environment"
check "the unit is no longer enabled after the upgrade" test "$(readlink "$wants")" = "$unit"

# The installed agent starts on the installed configuration: it prints the
# loaded record, logs the file it read and keeps dialing the closed port.
# Wait at most 30 s for both, then stop it.
SPDLOG_SYSTEMD=false SPDLOG_STDOUT=true SPDLOG_LEVEL=info \
  "$root/usr/bin/robot-agent" -c "$conf" >"$work/agent.out" 2>"$work/agent.err" </dev/null &
agent_pid=$!
for _ in $(seq 1 300); do
  grep -qx '})' "$work/agent.out" && grep -q 'Use config file' "$work/agent.err" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
check "the agent did not keep running" kill -0 "$agent_pid"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null
agent_pid=
dump=$(sed 's/)(0x[0-9a-f]*)(/)(0xADDR)(/g' "$work/agent.out")
expected_dump="(*config.Config)(0xADDR)({
 filePath: (string) (len=${#conf}) \"$conf\",
 Server: (*config.ServerConf)(0xADDR)({
  RunMode: (string) (len=7) \"release\",
  Address: (string) (len=14) \"127.0.0.1:8001\"
 }),
 Tunnel: (*config.TunnelConf)(0xADDR)({
  Host: (string) (len=11) \"127.0.0.1:9\"
 }),
 ApiServer: (*config.ApiServerConf)(0xADDR)({
  Host: (string) \"\"
 }),
 OTAServer: (*config.OTAServerConf)(0xADDR)({
  Host: (string) \"\"
 })
})"
[ "$dump" = "$expected_dump" ] || fail "the agent's configuration dump differs:
$(diff <(echo "$expected_dump") <(echo "$dump"))"
first_line=$(head -n 1 "$work/agent.err")
check "the agent's first log line is not the configuration message: '$first_line'" \
  grep -Eqx "1 \[INFO\] Use config file $conf \S*conf/config\.cpp:[0-9]+" <<<"$first_line"

# Removal keeps the configuration and masks the unit so it cannot be
# started from the leftovers.
dpkg_in_root --remove robot-agent
check "not in config-files state after dpkg --remove: '$(status)'" test "$(status)" = "rc "
check "the agent is still installed after removal" test ! -e "$root/usr/bin/robot-agent"
check "the unit is still installed after removal" test ! -e "$root$unit"
check "removal deleted the configuration" grep -qx 'Host = 127.0.0.1:9' "$conf"
check "removal deleted the environment file" grep -qx "$proxy_line" "$environment"
check "removal did not mask the unit" test "$(readlink "$mask")" = /dev/null

# Purge leaves nothing of the package behind.
dpkg_in_root --purge robot-agent
check "still known to dpkg after purge: '$(status)'" test -z "$(status)"
check "purge left /etc/robot-agent" test ! -e "$root/etc/robot-agent"
check "purge left /etc/default/robot-agent" test ! -e "$environment"
check "purge left the mask" test ! -L "$mask"
check "purge left the enable link" test ! -L "$wants"
left=$(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l \) -print)
check "purge left files: $left" test -z "$left"

# The node's package, on a host without the agent.
cloud_unit=/usr/lib/systemd/system/robot-cloud.service
cloud_environment=$root/etc/default/robot-cloud
cloud_wants=$root/etc/systemd/system/multi-user.target.wants/robot-cloud.service
cloud_mask=$root/etc/systemd/system/robot-cloud.service
dpkg_in_root --install "$cloud_deb"
check "robot-cloud not installed: '$(status robot-cloud)'" test "$(status robot-cloud)" = "ii "
check "the node is not installed" test -x "$root/usr/bin/robot-cloud"
check "the agent came with the node" test ! -e "$root/usr/bin/robot-agent"
check "the node's unit is not enabled for multi-user.target" test "$(readlink "$cloud_wants")" = "$cloud_unit"
check "dpkg does not record /etc/default/robot-cloud as a conffile" \
  grep -q '^ /etc/default/robot-cloud [0-9a-f]\{32\}$' <<<"$(dpkg-query --root="$root" -W -f='${Conffiles}\n' robot-cloud)"
# The installed node runs: it makes a throwaway PKI.
check "the installed node does not run" \
  "$root/usr/bin/robot-cloud" --generate-certs "$work/pki"
check "the installed node made no certificate" test -s "$work/pki/server.pem"
# The operator's flags survive an upgrade.
options_line='ROBOT_CLOUD_OPTIONS=--listen 0.0.0.0:9443'
sed -i "s|^ROBOT_CLOUD_OPTIONS=.*|$options_line|" "$cloud_environment"
dpkg_in_root --install "$cloud_deb"
check "the upgrade replaced the node's edited environment file" grep -qx "$options_line" "$cloud_environment"
dpkg_in_root --remove robot-cloud
check "robot-cloud not in config-files state after removal: '$(status robot-cloud)'" \
  test "$(status robot-cloud)" = "rc "
check "removal did not mask the node's unit" test "$(readlink "$cloud_mask")" = /dev/null
dpkg_in_root --purge robot-cloud
check "robot-cloud still known to dpkg after purge" test -z "$(status robot-cloud)"
left=$(cd "$root" && find . -path ./var -prune -o \( -type f -o -type l \) -print)
check "purging the node left files: $left" test -z "$left"

finish
