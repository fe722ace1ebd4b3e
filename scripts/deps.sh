#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
set -eu
PACKAGES="cmake ninja-build g++ clang pkg-config libpci-dev nlohmann-json3-dev libgtest-dev libgmock-dev
libbenchmark-dev libxml2-utils libclang-rt-14-dev man-db dpkg-dev lintian ansible-core ccache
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
$SUDO apt-get update
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
