#!/bin/sh
# Configures and builds one tree, warnings as errors, with ccache when it is installed:
#
#   scripts/build.sh DIR [cmake options...] [-- targets...]
#
# Every tree of scripts/test.sh is made here: the normal one, the sanitizer ones, the fuzzers and
# the Release trees, so that they differ only in the options they name.
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
options=""
targets=""
in_targets=0
for arg in "$@"; do
  if [ "$in_targets" = 1 ]; then
    targets="$targets --target $arg"
  elif [ "$arg" = "--" ]; then
    in_targets=1
  else
    options="$options '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
  fi
done
launcher=""
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the checkout, so that two clones share their objects.
  CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd -P)}
  export CCACHE_BASEDIR
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
eval "cmake -S . -B \"\$dir\" -G Ninja -DFLASH_WERROR=ON $launcher $options" >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j2 $targets
