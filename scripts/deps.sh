#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
set -eu
PACKAGES="cmake ninja-build g++ clang pkg-config libpci-dev nlohmann-json3-dev libgtest-dev libgmock-dev
libbenchmark-dev libxml2-utils libclang-rt-14-dev man-db dpkg-dev lintian devscripts ansible-core ccache
python3-voluptuous pycodestyle pylint yamllint"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# Another apt run (unattended upgrades, say) may hold the package manager: wait for it, up to
# LOCK_WAIT seconds (default 600), rather than fail at once. apt-get install waits by itself
# (DPkg::Lock::Timeout); apt-get update does not wait for the package lists' lock, so it is retried.
wait=${LOCK_WAIT:-600}
lock="-o DPkg::Lock::Timeout=$wait"
said=$(mktemp)
trap 'rm -f "$said"' EXIT
start=$(date +%s)
# shellcheck disable=SC2086
until $SUDO env LC_ALL=C apt-get $lock update 2>"$said"; do
  cat "$said" >&2
  grep -q "Could not get lock" "$said" || exit 1
  if [ $(($(date +%s) - start)) -ge "$wait" ]; then
    echo "deps.sh: another apt run still holds the package lists after $wait s (LOCK_WAIT); try again later" >&2
    exit 1
  fi
  echo "deps.sh: another apt run holds the package lists; waiting for it (up to $wait s)" >&2
  sleep 5
done
cat "$said" >&2
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get $lock install -y --no-install-recommends $missing || {
  echo "deps.sh: apt-get install failed (another apt run may hold the package manager for longer than $wait s)" >&2
  exit 1
}
