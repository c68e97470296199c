#!/bin/bash
# Builds the Debian packages (robot-agent, robot-cloud) with CPack from the build directory into
# OUT_DIR, for the packaging tests that inspect and install it.
#
#   build_deb.sh BUILD_DIR OUT_DIR
#
# With Ninja, CPack builds nothing itself: it runs the install rules, so the
# installed targets (robot-agent, robot-cloud) must be built already, which
# the packaging.build_targets test sees to.
set -u
build=$1 out=$2

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
  >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
fi
cat "$out/cpack.log"
# The staging tree is not needed after packing.
rm -rf "$out/_CPack_Packages"

for package in robot-agent robot-cloud; do
  debs=("$out/$package"_*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one ${package}_*.deb in $out, found: ${debs[*]}" >&2
    exit 1
  fi
  echo "built ${debs[0]}"
done
