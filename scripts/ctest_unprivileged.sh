#!/bin/sh
# Runs a built tree's tests as a user who is not root (uid and gid 65534), as root, without
# rebuilding or changing anything of the tree or the checkout:
#
#   scripts/ctest_unprivileged.sh TREE [ctest options...]      (TREE inside the checkout)
#
# Everything happens in a private mount namespace: ctest's own records (TREE/Testing) go to a
# scratch file system there, and when the checkout lies under a folder that user may not enter
# (a CI clone under /root), that folder is replaced, in the namespace only, by one holding just
# the path down to the checkout, so the compiled-in paths of the programs and sources still hold.
set -eu
[ "$(id -u)" = 0 ] || { echo "ctest_unprivileged.sh: run it as root (it changes to uid 65534 itself)" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd -P)
tree=$(cd "$1" && pwd -P)
shift
case $tree/ in
  "$src"/*) ;;
  *) echo "ctest_unprivileged.sh: $tree is not inside the checkout $src" >&2; exit 2 ;;
esac
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The outermost folder on the way to the checkout that the user may not enter, if any.
blocked=""
path=""
rest=${src#/}
while [ -n "$rest" ]; do
  part=${rest%%/*}
  if [ "$part" = "$rest" ]; then rest=""; else rest=${rest#*/}; fi
  path=$path/$part
  if ! as_user test -x "$path"; then
    blocked=$path
    break
  fi
done
if [ "$blocked" = "$src" ]; then
  echo "ctest_unprivileged.sh: uid 65534 may not enter the checkout $src itself (mode $(stat -c %a "$src")); clone it with umask 022" >&2
  exit 2
fi
[ -z "$blocked" ] || echo "(the user may not enter $blocked: in the tests' namespace it holds only the path to $src)"

home=$(mktemp -d "${TMPDIR:-/tmp}/mpx3-unprivileged.XXXXXX")
chown 65534:65534 "$home"
status=0
# shellcheck disable=SC2016  # expanded by the inner shell
unshare -m sh -eu -c '
  blocked=$1 src=$2 tree=$3 home=$4
  shift 4
  mount --make-rprivate /
  if [ -n "$blocked" ]; then
    mkdir "$home/checkout"
    mount --bind "$src" "$home/checkout"
    mount -t tmpfs -o mode=755 tmpfs "$blocked"
    mkdir -p "$src"
    mount --bind "$home/checkout" "$src"
  fi
  mkdir -p "$tree/Testing"
  mount -t tmpfs -o mode=1777 tmpfs "$tree/Testing"
  cd "$home"
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$home" USER=nobody LOGNAME=nobody \
    ctest --test-dir "$tree" "$@" || status=$?
  # The cases that need what this user lacks, each with the reason it gave.
  awk "/: Skipped\$/ { getline why; next }
       /^\[  SKIPPED \] .* \([0-9]+ ms\)\$/ { sub(/ \([0-9]+ ms\)\$/, \"\"); print \"skipped:\", \$4 \" -\", why }" \
    "$tree/Testing/Temporary/LastTest.log" 2>/dev/null || true
  exit "$status"
' _ "$blocked" "$src" "$tree" "$home" "$@" || status=$?
# The namespace's mounts went with it; what is left of the scratch home is the user's own.
rm -rf "$home"
exit "$status"
