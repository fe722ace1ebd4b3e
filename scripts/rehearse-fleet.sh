#!/bin/sh
# Rehearses the Ansible rollout of the collection in contrib/ansible on simulated hosts of this
# machine: builds the two simulator programs when they are missing, makes a scratch fleet (an
# inventory, and per host a machine file and a state folder for the simulated MPX 3), installs the
# collection there from the tarball ansible-galaxy builds, and runs the rollout playbook on it.
#
#   scripts/rehearse-fleet.sh                  roll 1.22 out over the fleet
#   scripts/rehearse-fleet.sh --check --diff   what the rollout would do, changing nothing
#   scripts/rehearse-fleet.sh ARGS...          any other ansible-playbook arguments
#
# The fleet: host1 to host4, in batches of two; host2 runs 1.22 already; host3 has a Trusted
# Platform Module, with mpx3_tpm_bypass set as after its disk encryption was suspended. The folder
# stays, and its path is printed at the end with the command that runs the playbook again;
# FLEET=folder reuses one. BUILD (default build-ci/normal) is the build tree.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${BUILD:-build-ci/normal}
if [ ! -x "$build/flash_mpx3_sim" ] || [ ! -x "$build/sim/tools/mpx3_sim_image" ]; then
  echo "== building flash_mpx3_sim and mpx3_sim_image in $build"
  cmake -S . -B "$build" -G Ninja -DFLASH_WERROR=ON >/dev/null
  cmake --build "$build" -j2 --target flash_mpx3_sim mpx3_sim_image
fi
bin=$(cd "$build" && pwd)

if [ -n "${FLEET:-}" ]; then
  work=$(cd "$FLEET" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/mpx3-fleet.XXXXXX")
  mkdir "$work/package-1.22" "$work/ansible-tmp"
  (cd "$work/package-1.22" &&
    "$bin/sim/tools/mpx3_sim_image" --version 1.22 --xml zt_mpx3.xml mpx3_1.22.bin >/dev/null)
  {
    echo "all:"
    echo "  children:"
    echo "    mpx3:"
    echo "      hosts:"
  } >"$work/inventory.yml"
  for n in 1 2 3 4; do
    host=$work/hosts/host$n
    mkdir -p "$host"
    case $n in
      2) extra=', "version": "1.22"' ;;
      *) extra='' ;;
    esac
    case $n in
      3) tpm=', "smbios": "0x05"' ;;
      *) tpm='' ;;
    esac
    echo "{\"clock\": {\"start\": 1700000000}, \"firmware\": {\"serial\": \"SIM000000$n\"$extra}$tpm}" \
      >"$host/machine.json"
    cat >>"$work/inventory.yml" <<YAML
        host$n:
          ansible_connection: local
          ansible_python_interpreter: "{{ ansible_playbook_python }}"
          mpx3_executable: $bin/flash_mpx3_sim
          mpx3_dest: $host/package
          mpx3_log: $host/flash.log
          mpx3_environment:
            MPX3_SIM: $host/machine.json
            MPX3_SIM_STATE: $host/state
YAML
    [ "$n" = 3 ] && echo "          mpx3_tpm_bypass: true" >>"$work/inventory.yml"
  done
fi

echo "== installing the collection zet.mpx3 into $work/collections"
rm -rf "$work/collections" "$work"/zet-mpx3-*.tar.gz
ansible-galaxy collection build contrib/ansible --output-path "$work" >/dev/null
ansible-galaxy collection install "$work"/zet-mpx3-*.tar.gz -p "$work/collections" >/dev/null 2>&1

run="ANSIBLE_COLLECTIONS_PATH=$work/collections ANSIBLE_LOCAL_TEMP=$work/ansible-tmp \
ANSIBLE_REMOTE_TEMP=$work/ansible-tmp ansible-playbook -i $work/inventory.yml zet.mpx3.rollout \
-e mpx3_package=$work/package-1.22 -e mpx3_batch=2"
echo "== $run $*"
status=0
env ANSIBLE_COLLECTIONS_PATH="$work/collections" ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" \
  ANSIBLE_REMOTE_TEMP="$work/ansible-tmp" \
  ansible-playbook -i "$work/inventory.yml" zet.mpx3.rollout \
  -e mpx3_package="$work/package-1.22" -e mpx3_batch=2 "$@" || status=$?
echo "== exit status $status. The fleet is in $work: inventory.yml, package-1.22, and per host"
echo "   hosts/hostN/ with machine.json, the processor's state/ and the flasher's flash.log."
echo "   Again: $run"
echo "   Or: FLEET=$work scripts/rehearse-fleet.sh [ARGS...]"
exit "$status"
