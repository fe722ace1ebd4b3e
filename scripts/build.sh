#!/bin/sh
# Configures and builds one tree, warnings as errors: scripts/build.sh DIR [cmake options...]
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DFLASH_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j2
