#!/bin/bash
# Builds the Debian packages of a configured build tree and checks them without installing them:
# their file lists, modes and dependencies, the flasher's hardening, lintian, the bash completions
# against the manual pages' options, and the programs run from a scratch root the packages are
# unpacked into.
#
#   tests/package/check.sh BUILD_DIR
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mpx3-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
tool=$scratch/out/flash-mpx3_${version}_$arch.deb
sim=$scratch/out/flash-mpx3-sim_${version}_$arch.deb
for deb in "$tool" "$sim"; do
  [ -f "$deb" ] || { fail "no $(basename "$deb") among: $(ls "$scratch/out")"; exit 1; }
done

# Every file with its mode and owner: a program that lost its execute bit, a document left
# uncompressed or a file owned by the build user shows here.
expect_files() {
  local deb=$1 expected=$2 actual
  actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
  expected=$(printf '%s\n' "$expected" | sed '/^$/d' | sort)
  [ "$actual" = "$expected" ] ||
    fail "$(basename "$deb") files:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
}
x='-rwxr-xr-x root/root'
r='-rw-r--r-- root/root'
expect_files "$tool" "
$x ./usr/sbin/flash_mpx3
$r ./usr/share/man/man8/flash_mpx3.8.gz
$r ./usr/share/bash-completion/completions/flash_mpx3
$r ./usr/share/doc/flash-mpx3/copyright
$r ./usr/share/doc/flash-mpx3/changelog.gz"
expect_files "$sim" "
$x ./usr/bin/flash_mpx3_sim
$x ./usr/bin/mpx3_sim_image
$r ./usr/share/man/man1/flash_mpx3_sim.1.gz
$r ./usr/share/man/man1/mpx3_sim_image.1.gz
$r ./usr/share/bash-completion/completions/flash_mpx3_sim
$r ./usr/share/bash-completion/completions/mpx3_sim_image
$r ./usr/share/doc/flash-mpx3-sim/copyright
$r ./usr/share/doc/flash-mpx3-sim/changelog.gz
$r ./usr/share/doc/flash-mpx3-sim/simulator.md
$r ./usr/share/doc/flash-mpx3-sim/sim-channel.md
$r ./usr/share/doc/flash-mpx3-sim/sim-firmware.md
$r ./usr/share/doc/flash-mpx3-sim/sim-hardware.md"

# Control fields: the name, the version the changelog announces, and the runtime libraries.
changelog_version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$src/packaging/changelog")
for deb in "$tool" "$sim"; do
  name=$(basename "$deb" | cut -d_ -f1)
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$name: Package field"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: Version is not $version"
  [ "$changelog_version" = "$version" ] ||
    fail "packaging/changelog's newest entry is $changelog_version, the project is $version"
done

# Depends names the package of every shared library the programs load: libpci3 and the C runtime
# always, the C++ runtime where the linker kept it. A library missing from this table fails, so a
# new dependency is looked at before it ships.
soname_package() {
  case $1 in
    libpci.so.3) echo libpci3 ;;
    libc.so.6 | libm.so.6) echo libc6 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    *) echo "unknown:$1" ;;
  esac
}
for pair in "$tool:usr/sbin/flash_mpx3" "$sim:usr/bin/flash_mpx3_sim usr/bin/mpx3_sim_image"; do
  deb=${pair%%:*}
  name=$(dpkg-deb -f "$deb" Package)
  rm -rf "$scratch/one" && dpkg-deb -x "$deb" "$scratch/one"
  needed=$(for program in ${pair#*:}; do
    readelf -d "$scratch/one/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
  done | sort -u)
  wanted=$( (echo libc6; echo libpci3; for so in $needed; do soname_package "$so"; done) | sort -u)
  have=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{ print $1 }' | sort -u)
  missing=$(comm -23 <(echo "$wanted") <(echo "$have"))
  [ -z "$missing" ] || fail "$name: Depends lacks $(echo $missing): $(dpkg-deb -f "$deb" Depends)"
done

# Compressed as Debian wants it: maximum compression, no name and no time stamp inside.
for deb in "$tool" "$sim"; do
  dpkg-deb -x "$deb" "$scratch/root"
done
root=$scratch/root
for gz in "$root/usr/share/man/man8/flash_mpx3.8.gz" "$root/usr/share/man/man1/flash_mpx3_sim.1.gz" \
  "$root/usr/share/man/man1/mpx3_sim_image.1.gz" "$root/usr/share/doc/flash-mpx3/changelog.gz"; do
  [ "$(od -An -tu1 -j4 -N4 "$gz" | tr -s ' ')" = " 0 0 0 0" ] || fail "$gz carries a time stamp"
  [ "$(od -An -tu1 -j3 -N1 "$gz" | tr -d ' ')" = 0 ] || fail "$gz carries a file name"
done
for page in man8/flash_mpx3.8 man1/flash_mpx3_sim.1 man1/mpx3_sim_image.1; do
  zcat "$root/usr/share/man/$page.gz" | cmp -s - "$src/docs/${page#*/}" ||
    fail "the packaged manual page $page differs from docs/${page#*/}"
done

# Hardening of the program that runs as root and maps /dev/mem: hardening-check finds every
# protection (PIE, stack protector, fortified libc calls, relro, bind-now, control flow
# protection) in the three packaged programs. Two of its findings are not the build's alone:
# - control flow protection is marked only when every object linked carries the mark, the C
#   runtime's start files too; where a trivial program built with -fcf-protection gets no mark
#   (or the machine is not x86), no program can, and that check is left out, saying so;
# - "Fortify Source functions: unknown" means no libc function with a checked variant is called,
#   which hardening-check lets pass. The flasher calls many, so for it at least one must be the
#   checked variant: a fortification lost in the build cannot hide behind "unknown".
if ! command -v hardening-check >/dev/null; then
  fail "hardening-check is not installed (scripts/deps.sh installs devscripts)"
else
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  hardening_skip=""
  printf 'int main() { return 0; }\n' >"$scratch/cf.cpp"
  if [ "$(uname -m)" != x86_64 ]; then
    hardening_skip="--nocfprotection"
    echo "  hardening: control flow protection not checked: not an x86 machine"
  elif "$compiler" -fcf-protection "$scratch/cf.cpp" -o "$scratch/cf" 2>/dev/null &&
    ! readelf -n "$scratch/cf" | grep -q 'x86 feature: IBT, SHSTK'; then
    hardening_skip="--nocfprotection"
    echo "  hardening: control flow protection not checked: this system's C runtime start files carry no IBT/SHSTK mark"
  fi
  for program in usr/sbin/flash_mpx3 usr/bin/flash_mpx3_sim usr/bin/mpx3_sim_image; do
    # shellcheck disable=SC2086
    if ! hardening-check $hardening_skip "$root/$program" >"$scratch/hardening.txt" 2>&1; then
      fail "hardening-check $program:"$'\n'"$(cat "$scratch/hardening.txt")"
    elif [ "$program" = usr/sbin/flash_mpx3 ]; then
      sed 's/^/  hardening: /' "$scratch/hardening.txt"
    fi
  done
  hardening-check --report-functions "$root/usr/sbin/flash_mpx3" 2>/dev/null | grep -q '_chk$' ||
    fail "usr/sbin/flash_mpx3 calls no fortified (_chk) libc function"
fi

# The unpacked programs run: an unknown option ends with status 8 in all three, and a rehearsal on
# the simulator flashes 1.20 to 1.22 and a device query then shows 1.22.
for program in usr/sbin/flash_mpx3 usr/bin/flash_mpx3_sim; do
  status=0
  "$root/$program" --no-such-option >"$scratch/out.txt" 2>&1 || status=$?
  [ "$status" = 8 ] || fail "$program --no-such-option: status $status: $(cat "$scratch/out.txt")"
done
status=0
"$root/usr/bin/mpx3_sim_image" --no-such-option >/dev/null 2>"$scratch/err.txt" || status=$?
[ "$status" = 2 ] || fail "mpx3_sim_image --no-such-option: status $status"
grep -q '^mpx3_sim_image: unknown option --no-such-option' "$scratch/err.txt" ||
  fail "mpx3_sim_image --no-such-option says: $(cat "$scratch/err.txt")"
# The simulator's programs answer --help on standard output, pointing at the documents where the
# package put them.
for program in usr/bin/flash_mpx3_sim usr/bin/mpx3_sim_image; do
  status=0
  "$root/$program" --help >"$scratch/help.txt" 2>"$scratch/err.txt" || status=$?
  if [ "$status" != 0 ] || [ -s "$scratch/err.txt" ]; then
    fail "$program --help: status $status: $(cat "$scratch/err.txt")"
  fi
  for doc in $(grep -o '/usr/share/doc/flash-mpx3-sim/[a-z-]*\.md' "$scratch/help.txt"); do
    [ -f "$root$doc" ] || fail "$program --help names $doc, which the package does not hold"
  done
  grep -q /usr/share/doc/flash-mpx3-sim/ "$scratch/help.txt" || fail "$program --help names no document"
done

rehearsal=$scratch/rehearsal
mkdir "$rehearsal"
(
  cd "$rehearsal" &&
    "$root/usr/bin/mpx3_sim_image" --version 1.22 --xml zt_mpx3.xml mpx3_1.22.bin >/dev/null &&
    export MPX3_SIM_STATE=$rehearsal/state &&
    "$root/usr/bin/flash_mpx3_sim" -s -l flash.log -o results.xml >stdout.txt 2>&1 &&
    "$root/usr/bin/flash_mpx3_sim" -d -l flash.log -o query.xml >/dev/null 2>&1
) || fail "rehearsal on the unpacked simulator: $(cat "$rehearsal/stdout.txt" 2>/dev/null)"
grep -q '<result value="success" />' "$rehearsal/results.xml" 2>/dev/null ||
  fail "rehearsal: no success record"
grep -q '<installed_version value=" *1.22" />' "$rehearsal/query.xml" 2>/dev/null ||
  fail "rehearsal: the device query does not show 1.22"
grep -q 'Installation was completed successfully.' "$rehearsal/flash.log" 2>/dev/null ||
  fail "rehearsal: the log does not end with a completed installation"

# The completion offers exactly the options the manual page documents as accepted (the rejected
# ones listed after "are rejected" are not offered), file names after -o and -l, "all" after -d.
man_options=$(awk '/^\.SH OPTIONS/ { on = 1; next } /^\.SH/ { on = 0 }
                   on && /^\.TP/ { getline; print }' "$src/docs/flash_mpx3.8" |
  grep -o '\\-[-a-z\\]*' | sed 's/\\//g' | sort -u)
complete_words() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _flash_mpx3
           printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/flash_mpx3" "$@"
}
complete_image() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _mpx3_sim_image
           printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/mpx3_sim_image" "$@"
}
offered=$(complete_words flash_mpx3 "" | sort -u)
[ "$offered" = "$man_options" ] ||
  fail "completion and manual page differ:"$'\n'"$(diff <(echo "$man_options") <(echo "$offered"))"
[ "$(complete_words flash_mpx3 --dir)" = --direct ] || fail "completion of --dir"
[ "$(cd "$rehearsal" && complete_words flash_mpx3 -l flash.l)" = flash.log ] ||
  fail "completion of a file name after -l"
complete_words flash_mpx3_sim -d a | grep -qx all || fail "completion of all after -d"
cmp -s "$root/usr/share/bash-completion/completions/flash_mpx3" \
  "$root/usr/share/bash-completion/completions/flash_mpx3_sim" || fail "the two completions differ"
complete_words flash_mpx3_sim --he | grep -qx -- --help || fail "completion of the simulator's --help"
[ -z "$(complete_words flash_mpx3_sim -s --he)" ] || fail "completion offers --help after another option"
[ -z "$(complete_words flash_mpx3 --he)" ] || fail "completion offers the flasher a --help"

# The image writer's completion offers exactly the options its manual page documents, and file
# names for --xml and the output.
image_options=$(awk '/^\.SH OPTIONS/ { on = 1; next } /^\.SH/ { on = 0 }
                     on && /^\.TP/ { getline; print }' "$src/docs/mpx3_sim_image.1" |
  grep -o '\\-\\-[-a-z\\]*' | sed 's/\\//g' | sort -u)
offered=$(complete_image mpx3_sim_image - | sort -u)
[ "$offered" = "$image_options" ] ||
  fail "image writer's completion and manual page differ:"$'\n'"$(diff <(echo "$image_options") <(echo "$offered"))"
[ "$(cd "$rehearsal" && complete_image mpx3_sim_image --xml zt_m)" = zt_mpx3.xml ] ||
  fail "completion of a file name after --xml"
[ "$(cd "$rehearsal" && complete_image mpx3_sim_image mpx3_1)" = mpx3_1.22.bin ] ||
  fail "completion of the output file"
[ -z "$(complete_image mpx3_sim_image --version "")" ] || fail "completion offers something after --version"

# lintian: an error or a warning fails; the rest of what it says is shown.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/deps.sh installs it)"
else
  lintian --tag-display-limit 0 "$tool" "$sim" >"$scratch/lintian.txt" 2>&1
  sed 's/^/  lintian: /' "$scratch/lintian.txt"
  grep -q '^[EW]:' "$scratch/lintian.txt" && fail "lintian reports errors or warnings"
fi

ls -l "$tool" "$sim" | awk '{ print "package", $NF, $5, "bytes" }'
[ "$failures" = 0 ] || { echo "$failures package check(s) failed"; exit 1; }
echo "packages passed"
