#!/usr/bin/env bash
# Peak memory of a self-update install of a 5 MB and of a 500 MB release, alternating, through
# bench_appimage_install against a loopback HTTP server started here; prints the medians and their
# ratio. Needs a test build (bench_appimage_install) and minisign.
# Usage: install-memory.sh BUILD_DIR [RUNS] [--legacy]
set -euo pipefail
build=$(readlink -f "$1") runs=${2:-5} legacy=${3:-}
src=$(readlink -f "$(dirname "$0")/../..")
bench=$build/bench/updater/bench_appimage_install
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/rel" "$work/small" "$work/large"
head -c 5000000 /dev/urandom >"$work/rel/small.AppImage"
head -c 500000000 /dev/urandom >"$work/rel/large.AppImage"
for f in small large; do
  minisign -S ${legacy:+-l} -s "$src/dev-keys-NOT-FOR-RELEASE/native-update.dev.key" \
    -m "$work/rel/$f.AppImage" -t "version:1.59.0" </dev/null >/dev/null
done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/rel" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
sleep 1
peak() {  # peak resident KiB of one install
  /usr/bin/time -f '%M' "$bench" "http://127.0.0.1:$port/$1.AppImage" "$work/rel/$1.AppImage.minisig" \
    "$work/$1" 2>&1 >/dev/null | tail -1
}
small=() large=()
for ((i = 0; i <= runs; i++)); do
  s=$(peak small) l=$(peak large)
  ((i == 0)) && continue  # warm-up
  small+=("$s") large+=("$l")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ms=$(median "${small[@]}") ml=$(median "${large[@]}")
echo "runs $runs each, alternating${legacy:+, legacy signatures}"
echo "peak resident: 5 MB release $ms KiB, 500 MB release $ml KiB, ratio $(awk "BEGIN {printf \"%.3f\", $ml / $ms}")"
