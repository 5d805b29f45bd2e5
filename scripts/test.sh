#!/usr/bin/env bash
# Installs every dependency, then builds and runs all tests: the test variant (unit and end-to-end
# tests, the latter under Xvfb), the unit tests again under AddressSanitizer + UBSan and under
# ThreadSanitizer, and a short bounded run of each libFuzzer target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
step() { printf '\n== %s (%d s since start)\n' "$*" "$SECONDS"; }

step "test variant: build"
cmake --preset test >/dev/null
cmake --build build/test -j"$jobs"
step "test variant: unit and end-to-end tests"
# One X server for the whole run; each end-to-end test opens its own windows on it.
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir build/test --output-on-failure -LE crash
step "test variant: sampled kill-point sweep (strace)"
ctest --test-dir build/test --output-on-failure -L crash

step "sanitizers: build"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$jobs"
step "sanitizers: unit tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -L unit -LE e2e

step "thread sanitizer: build"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j"$jobs"
step "thread sanitizer: unit tests"
# desktop_reveal_test is left out: it drives GIO's D-Bus client, whose worker thread hands memory
# and locks to the caller through uninstrumented GLib/GObject code, and every report it gives lies
# inside GLib (malloc/free from libglib, GObject's recursive type lock seen as a double lock).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -L unit -LE e2e -E '^desktop_reveal_test$'

step "fuzz targets: build"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$jobs"
step "fuzz targets: bounded runs"
ctest --test-dir build/fuzz --output-on-failure -L fuzz
step "done"
