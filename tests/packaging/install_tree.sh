#!/bin/bash
# `cmake --install` of the build, staged under a temporary DESTDIR with the
# packages' prefix /usr: exactly the agent, robot-cloud, the sample
# configuration, the services' environment files, the units and the node's
# manual land where the packages put them, and systemd accepts the installed
# units as they stand.
#
#   install_tree.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 source=$2
. "$(dirname "$0")/testlib.sh"

for tool in cmake systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/robot-agent-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$root.log" 2>&1; then
  cat "$root.log" >&2
  rm -f "$root.log"
  echo "cmake --install failed" >&2
  exit 1
fi
rm -f "$root.log"

unit=usr/lib/systemd/system/robot-agent.service
cloud_unit=usr/lib/systemd/system/robot-cloud.service
expected="etc/default/robot-agent
etc/default/robot-cloud
etc/robot-agent/conf
usr/bin/robot-agent
usr/bin/robot-cloud
$unit
$cloud_unit
usr/share/doc/robot-cloud/README.md"
actual=$(files_under "$root")
[ "$actual" = "$expected" ] || fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"

for binary in usr/bin/robot-agent usr/bin/robot-cloud; do
  check "$binary is not executable" test -x "$root/$binary"
done
check "the installed configuration is not the sample conf/conf" cmp -s "$source/conf/conf" "$root/etc/robot-agent/conf"
# The service runs as an unprivileged dynamic user, which must be able to
# read its configuration.
check "the configuration is not readable by every user" test "$(stat -c %a "$root/etc/robot-agent/conf")" = 644
check "the installed unit is not packaging/robot-agent.service" cmp -s "$source/packaging/robot-agent.service" "$root/$unit"

# The environment file: the shipped one, readable by root only (it may hold
# a proxy password; systemd reads it as root), with nothing set until the
# operator uncomments a line.
environment=etc/default/robot-agent
check "the installed environment file is not packaging/robot-agent.default" \
  cmp -s "$source/packaging/robot-agent.default" "$root/$environment"
check "the environment file is not mode 600" test "$(stat -c %a "$root/$environment")" = 600
set_lines=$(grep -Ev '^[[:space:]]*(#|$)' "$root/$environment")
check "the shipped environment file sets something: $set_lines" test -z "$set_lines"
check "the environment file shows no proxy example to uncomment" \
  grep -q '^#https_proxy=http://' "$root/$environment"
check "the unit does not read the environment file (optionally)" \
  grep -qx "EnvironmentFile=-/$environment" "$root/$unit"

# The configuration file that ExecStart names is the one that was installed.
exec_start=$(sed -n 's/^ExecStart=//p' "$root/$unit")
conf_arg=$(sed -n 's/.* -c \([^ ]*\).*/\1/p' <<<"$exec_start")
if [ -z "$conf_arg" ] || [ ! -f "$root$conf_arg" ]; then
  fail "ExecStart ($exec_start) does not name the installed configuration with -c"
fi

# The node's unit and its environment file: the shipped ones, the file
# readable by root only, and the unit reading it.
check "the installed node unit is not packaging/robot-cloud.service" \
  cmp -s "$source/packaging/robot-cloud.service" "$root/$cloud_unit"
check "the node's environment file is not packaging/robot-cloud.default" \
  cmp -s "$source/packaging/robot-cloud.default" "$root/etc/default/robot-cloud"
check "the node's environment file is not mode 600" \
  test "$(stat -c %a "$root/etc/default/robot-cloud")" = 600
check "the node unit does not read its environment file (optionally)" \
  grep -qx "EnvironmentFile=-/etc/default/robot-cloud" "$root/$cloud_unit"

# systemd-analyze works offline here and checks, within --root, that
# ExecStart's binary exists. It also loads the units ours is ordered
# against (network-online.target, multi-user.target and the default
# dependencies), so the system's own unit folder is copied in beside ours.
# It reports problems on stderr, some of them (unknown keys, bad values)
# with exit status 0: any output fails the test.
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
for u in "$unit" "$cloud_unit"; do
  if ! out=$(cd "$root" && systemd-analyze verify --root="$root" "$root/$u" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify rejects $u:
$out"
  fi

  # Hardening stays in place: systemd's own exposure score (0 safe, 10
  # unprotected) must stay at 1.5 or below (the agent's is 1.3).
  if ! out=$(cd "$root" && systemd-analyze security --offline=true --root="$root" --threshold=15 \
    "$root/$u" 2>&1); then
    fail "the exposure score of $u rose above 1.5:
$(tail -n 3 <<<"$out")"
  fi
done

finish
