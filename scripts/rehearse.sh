#!/bin/sh
# Builds the simulator's two programs and rehearses a flash on the simulated MPX 3, in a scratch
# folder holding a sample image and a component XML, as the deployment tool would lay them out.
#
#   scripts/rehearse.sh                 the default road: flash over the channel, answering yes
#   scripts/rehearse.sh -d              the device query
#   scripts/rehearse.sh --direct        the direct road
#   scripts/rehearse.sh ARGS...         any other command line for the flasher
#
# VERSION (default 1.22) is the version of the sample image and its component XML; the simulated
# processor runs 1.20 until it is flashed. KEEP=1 keeps the scratch folder; its path is printed
# at the end either way.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
# The tree scripts/test.sh builds, configured the same way, but only the two programs run here.
scripts/build.sh build-ci/normal -- flash_mpx3_sim mpx3_sim_image
bin=$(pwd)/build-ci/normal
version=${VERSION:-1.22}

work=$(mktemp -d "${TMPDIR:-/tmp}/mpx3-rehearsal.XXXXXX")
# shellcheck disable=SC2317  # run by the trap
finish() {
  if [ "${KEEP:-0}" = 1 ]; then
    echo "== the rehearsal's folder is kept: $work"
  else
    rm -rf "$work"
    echo "== the rehearsal's folder $work is removed (KEEP=1 keeps it)"
  fi
}
trap finish EXIT
"$bin/sim/tools/mpx3_sim_image" --version "$version" "$work/mpx3_$version.bin" >/dev/null
cat >"$work/zt_mpx3_$version.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<zet_rom_component version="1.0.0.0">
   <version value="$version" />
   <revision value="A" />
   <filename value="mpx3_$version.bin" />
   <description>MPX 3 firmware $version</description>
</zet_rom_component>
XML

echo "== rehearsal in $work (simulated machine state in $work/state)"
cd "$work"
status=0
printf 'y\ny\n' | MPX3_SIM_STATE="$work/state" "$bin/flash_mpx3_sim" -l "$work/Component.log" "$@" || status=$?
echo
echo "== exit status $status; the log:"
cat "$work/Component.log"
exit "$status"
