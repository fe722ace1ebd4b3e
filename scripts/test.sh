#!/bin/sh
# Every test: a normal build (its tests as root and as a user who is not root), then
# AddressSanitizer with UndefinedBehaviorSanitizer, then
# ThreadSanitizer over the channel library's tests, then each fuzzer for a bounded time, then the
# Release build a packager runs, with g++ and clang, its Debian packages and the Ansible rollout.
# Warnings are errors in all of them.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh

echo "== normal build"
scripts/build.sh build-ci/normal
ctest --test-dir build-ci/normal -j2 --output-on-failure

echo "== the normal build's tests as a user who is not root (uid 65534)"
if [ "$(id -u)" = 0 ]; then
  started=$(date +%s)
  scripts/ctest_unprivileged.sh build-ci/normal -j2 --output-on-failure
  echo "(as uid 65534 in $(($(date +%s) - started)) s)"
else
  echo "(the tests above already ran as uid $(id -u))"
fi

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-ci/asan -DFLASH_SANITIZE=address,undefined -DFLASH_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-ci/asan -j2 --output-on-failure

echo "== ThreadSanitizer (channel library)"
# clang: gcc rejects the rings' explicit fences under ThreadSanitizer, clang's runtime models them.
cmake -S . -B build-ci/tsan -G Ninja -DFLASH_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DFLASH_SANITIZE=thread -DFLASH_BENCH=OFF >/dev/null
cmake --build build-ci/tsan -j2 --target riza_tests
ctest --test-dir build-ci/tsan -j2 -L riza --output-on-failure
echo "== fuzzers (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), 40 s each"
cmake -S . -B build-ci/fuzz -G Ninja -DFLASH_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DFLASH_FUZZ=ON -DFLASH_TESTS=OFF \
  -DFLASH_BENCH=OFF -DFLASH_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-ci/fuzz -j2
ctest --test-dir build-ci/fuzz/fuzz -j2 --output-on-failure

echo "== Release builds (g++, clang), Debian packages, Ansible rollout"
# Everything a plain Release build makes, so optimiser-only warnings of either compiler show here;
# the tests already ran in the trees above. ccache keeps a rerun short (no debug info, fixed paths).
scripts/build.sh build-ci/release-gcc -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
scripts/build.sh build-ci/release-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
tests/package/check.sh build-ci/release-gcc
tests/ansible/rollout_test.py build-ci/release-gcc
tests/ansible/sanity.py
echo "== all tests passed"
