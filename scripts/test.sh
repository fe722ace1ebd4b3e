#!/bin/sh
# Every test: the normal build (its tests as root and as a user who is not root), then
# AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer over the channel library's
# tests, then each fuzzer for a bounded time, then the Release build a packager runs, with g++ and
# clang, its Debian packages, the Ansible rollout and the collection's sanity tests. Warnings are
# errors in all of them. Each stage says how long it took.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh

began=$(date +%s)
stage_start=$began
stage() {
  now=$(date +%s)
  [ -n "${stage_name:-}" ] && echo "(${stage_name}: $((now - stage_start)) s)"
  stage_name=$1
  stage_start=$now
  echo "== $1"
}

stage "normal build"
scripts/build.sh build-ci/normal
ctest --test-dir build-ci/normal -j2 --output-on-failure

stage "the normal build's tests as a user who is not root (uid 65534)"
if [ "$(id -u)" = 0 ]; then
  scripts/ctest_unprivileged.sh build-ci/normal -j2 --output-on-failure
else
  echo "(the tests above already ran as uid $(id -u))"
fi

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-ci/asan -DFLASH_SANITIZE=address,undefined -DFLASH_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-ci/asan -j2 --output-on-failure

stage "ThreadSanitizer (channel library)"
# clang: gcc rejects the rings' explicit fences under ThreadSanitizer, clang's runtime models them.
scripts/build.sh build-ci/tsan -DCMAKE_CXX_COMPILER=clang++ -DFLASH_SANITIZE=thread -DFLASH_BENCH=OFF -- riza_tests
ctest --test-dir build-ci/tsan -j2 -L riza --output-on-failure

stage "fuzzers (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), 40 s each"
scripts/build.sh build-ci/fuzz -DCMAKE_CXX_COMPILER=clang++ -DFLASH_FUZZ=ON -DFLASH_TESTS=OFF -DFLASH_BENCH=OFF \
  -DFLASH_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
ctest --test-dir build-ci/fuzz/fuzz -j2 --output-on-failure

stage "Release builds (g++, clang) as a packager makes them, Debian packages, Ansible"
# Only what a packager builds (no tests, no benchmarks): the tests already ran in the trees above,
# and here the optimiser-only warnings of either compiler show.
scripts/build.sh build-ci/release-gcc -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DFLASH_TESTS=OFF -DFLASH_BENCH=OFF
scripts/build.sh build-ci/release-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DFLASH_TESTS=OFF -DFLASH_BENCH=OFF
tests/package/check.sh build-ci/release-gcc
tests/ansible/rollout_test.py build-ci/release-gcc
tests/ansible/sanity.py
stage "done"
echo "== all tests passed in $(($(date +%s) - began)) s"
