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
cmake --build --preset test -j"$jobs"
step "test variant: unit and end-to-end tests"
# One X server for the whole run; each end-to-end test opens its own windows on it.
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --preset test -LE crash
step "test variant: sampled kill-point sweep (strace)"
ctest --preset test -L crash

step "sanitizers: build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
step "sanitizers: unit tests"
ctest --preset asan  # unit tests only; sanitizer options in CMakePresets.json

step "thread sanitizer: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
step "thread sanitizer: unit tests"
# desktop_reveal_test is left out: it drives GIO's D-Bus client, whose worker thread hands memory
# and locks to the caller through uninstrumented GLib/GObject code, and every report it gives lies
# inside GLib (malloc/free from libglib, GObject's recursive type lock seen as a double lock).
ctest --preset tsan  # unit tests only; options and the one exclusion in CMakePresets.json

step "fuzz targets: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
step "fuzz targets: bounded runs"
ctest --preset fuzz
step "done"
