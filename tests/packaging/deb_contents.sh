#!/bin/bash
# The Debian package as dpkg sees it: control fields, dependencies derived
# from the linked libraries, the files and their modes, the conffiles and the
# maintainer scripts.
#
#   deb_contents.sh DEB_DIR PROJECT_VERSION
set -u
dir=$1 version=$2
. "$(dirname "$0")/testlib.sh"

debs=("$dir"/robot-agent_*.deb)
[ -f "${debs[0]}" ] || { echo "no package in $dir (packaging.deb_build makes it)" >&2; exit 1; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }

check "Package is not robot-agent" test "$(field Package)" = robot-agent
check "Version $(field Version) is not the project's $version" test "$(field Version)" = "$version"
check "Architecture $(field Architecture) is not this machine's" \
  test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Maintainer '$(field Maintainer)' is not 'Name <address>'" \
  grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
description=$(field Description)
check "Description has no synopsis line" grep -q '^[^ ].*[a-z]' <<<"$(head -n 1 <<<"$description")"
check "Description has no extended text" test "$(wc -l <<<"$description")" -ge 2

# Depends: what dpkg-shlibdeps found for the linked libraries, and the CA
# bundle the agent reads. Each entry's package name, versions stripped.
depends=$(field Depends)
names=$(tr ',|' '\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//' | sort -u)
for wanted in 'libgrpc\+\+[0-9.]+' 'libgrpc[0-9]+' 'libprotobuf[0-9]+' 'libssl3' 'libstdc\+\+6' 'libc6' \
  'ca-certificates'; do
  grep -Eqx "$wanted" <<<"$names" || fail "Depends has no package matching $wanted: $depends"
done
# dpkg-shlibdeps gives minimum versions: a sign it ran rather than a fixed list.
check "Depends carries no minimum versions: $depends" grep -q 'libc6 (>= ' <<<"$depends"

# Files: mode, owner and path of each regular file in the data part.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
expected="-rw------- root/root ./etc/default/robot-agent
-rw-r--r-- root/root ./etc/robot-agent/conf
-rwxr-xr-x root/root ./usr/bin/robot-agent
-rwxr-xr-x root/root ./usr/bin/robot-cloud
-rw-r--r-- root/root ./usr/lib/systemd/system/robot-agent.service"
[ "$listing" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$listing"))"

# Control part: the conffile list and the maintainer scripts.
control=$(mktemp -d "${TMPDIR:-/tmp}/robot-agent-control.XXXXXX")
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
check "conffiles does not list exactly /etc/robot-agent/conf and /etc/default/robot-agent" \
  test "$(sort "$control/conffiles" 2>/dev/null)" = "$(printf '%s\n' /etc/default/robot-agent /etc/robot-agent/conf)"
for script in postinst prerm postrm; do
  if [ -f "$control/$script" ]; then
    check "$script is not mode 755" test "$(stat -c %a "$control/$script")" = 755
    check "$script is not a valid sh script" sh -n "$control/$script"
  else
    fail "no $script in the package"
  fi
done

finish
