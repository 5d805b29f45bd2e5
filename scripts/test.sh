#!/usr/bin/env bash
# Installs every dependency, then builds and runs all tests: the test variant (unit and end-to-end
# tests, the latter under Xvfb), the unit tests again under AddressSanitizer + UBSan, and a short
# bounded run of each libFuzzer target.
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
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --preset test

step "sanitizers: build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
step "sanitizers: unit tests"
ctest --preset asan  # unit tests only; sanitizer options in CMakePresets.json

step "fuzz targets: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
step "fuzz targets: bounded runs"
ctest --preset fuzz
step "done"
