#!/bin/sh
# Runs one fuzzer for a bounded time: fuzz/run.sh FUZZER SECONDS WORK_DIR SEED_DIR
# New inputs go to WORK_DIR (emptied first); the committed seeds in SEED_DIR are only read.
# A finding is left as WORK_DIR/crash-* (or leak-*, timeout-*) and fails the run.
set -eu
fuzzer=$1 seconds=$2 work=$3 seeds=$4
rm -rf "$work"
mkdir -p "$work/corpus"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
