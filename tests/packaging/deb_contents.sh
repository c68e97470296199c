#!/bin/bash
# The Debian packages as dpkg sees them, robot-agent and robot-cloud: control
# fields, dependencies derived from the linked libraries, the files and
# their modes, the conffiles and the maintainer scripts.
#
#   deb_contents.sh DEB_DIR PROJECT_VERSION
set -u
dir=$1 version=$2
. "$(dirname "$0")/testlib.sh"

# check_package NAME WANTED_DEPENDS FILES CONFFILES: one package's control
# fields, dependencies, files with their modes, conffiles and maintainer
# scripts. WANTED_DEPENDS is a list of regular expressions, each of which
# some dependency's package name must match.
check_package() {
  local name=$1 wanted_depends=$2 expected=$3 expected_conffiles=$4
  local debs=("$dir/${name}"_*.deb)
  [ -f "${debs[0]}" ] || { fail "no $name package in $dir (packaging.deb_build makes it)"; return; }
  local deb=${debs[0]}
  field() { dpkg-deb -f "$deb" "$1"; }

  check "Package is not $name" test "$(field Package)" = "$name"
  check "$name: Version $(field Version) is not the project's $version" test "$(field Version)" = "$version"
  check "$name: Architecture $(field Architecture) is not this machine's" \
    test "$(field Architecture)" = "$(dpkg --print-architecture)"
  check "$name: Maintainer '$(field Maintainer)' is not 'Name <address>'" \
    grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
  local description
  description=$(field Description)
  check "$name: Description has no synopsis line" grep -q '^[^ ].*[a-z]' <<<"$(head -n 1 <<<"$description")"
  check "$name: Description has no extended text" test "$(wc -l <<<"$description")" -ge 2

  # Depends: what dpkg-shlibdeps found for the linked libraries, and what
  # the package names itself. Each entry's package name, versions stripped.
  local depends names wanted
  depends=$(field Depends)
  names=$(tr ',|' '\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//' | sort -u)
  for wanted in $wanted_depends; do
    grep -Eqx "$wanted" <<<"$names" || fail "$name: Depends has no package matching $wanted: $depends"
  done
  # dpkg-shlibdeps gives minimum versions: a sign it ran rather than a fixed list.
  check "$name: Depends carries no minimum versions: $depends" grep -q 'libc6 (>= ' <<<"$depends"

  # Files: mode, owner and path of each regular file in the data part.
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
  [ "$listing" = "$expected" ] || fail "$name: package files differ:
$(diff <(echo "$expected") <(echo "$listing"))"

  # Control part: the conffile list and the maintainer scripts, made for
  # this package's unit.
  local control
  control=$(mktemp -d "${TMPDIR:-/tmp}/robot-agent-control.XXXXXX")
  dpkg-deb -e "$deb" "$control"
  check "$name: conffiles is not exactly: $expected_conffiles" \
    test "$(sort "$control/conffiles" 2>/dev/null)" = "$expected_conffiles"
  for script in postinst prerm postrm; do
    if [ -f "$control/$script" ]; then
      check "$name: $script is not mode 755" test "$(stat -c %a "$control/$script")" = 755
      check "$name: $script is not a valid sh script" sh -n "$control/$script"
      check "$name: $script is not about $name.service" grep -qx "unit=$name.service" "$control/$script"
    else
      fail "$name: no $script in the package"
    fi
  done
  rm -rf "$control"
}

# The robot's package: the agent alone, no cloud node.
check_package robot-agent \
  'libgrpc\+\+[0-9.]+ libgrpc[0-9]+ libprotobuf[0-9]+ libssl3 libstdc\+\+6 libc6 ca-certificates' \
  "-rw------- root/root ./etc/default/robot-agent
-rw-r--r-- root/root ./etc/robot-agent/conf
-rwxr-xr-x root/root ./usr/bin/robot-agent
-rw-r--r-- root/root ./usr/lib/systemd/system/robot-agent.service" \
  "$(printf '%s\n' /etc/default/robot-agent /etc/robot-agent/conf)"

# The cloud's package: the node alone, no agent.
check_package robot-cloud \
  'libgrpc\+\+[0-9.]+ libprotobuf[0-9]+ libssl3 libhiredis[0-9.]+ libstdc\+\+6 libc6' \
  "-rw------- root/root ./etc/default/robot-cloud
-rwxr-xr-x root/root ./usr/bin/robot-cloud
-rw-r--r-- root/root ./usr/lib/systemd/system/robot-cloud.service
-rw-r--r-- root/root ./usr/share/doc/robot-cloud/README.md" \
  /etc/default/robot-cloud

finish
