#!/usr/bin/env bash
# Start-up of the AppImage against the same build's program started directly, alternating: the
# whole process from exec until it ends after the main page's finished load (a test build ends
# there with TROVANA_TEST_EXIT_AFTER_LOAD=1), so the AppImage's mount (or unpacking) counts.
# Prints the medians and their ratio. Run under an X display (xvfb-run -a ...).
# Usage: appimage-start.sh APPIMAGE PROGRAM [RUNS] [--extract-and-run]
set -euo pipefail
appimage=$(readlink -f "$1") program=$(readlink -f "$2") runs=${3:-9} extract=${4:-}
homes=$(mktemp -d)
trap 'rm -rf "$homes"' EXIT
mkdir -p "$homes/a" "$homes/b"
wall() {  # seconds from exec to exit
  local home=$1
  shift
  HOME=$home XDG_DATA_HOME=$home/data TROVANA_TEST_EXIT_AFTER_LOAD=1 NO_AT_BRIDGE=1 \
    env ${extract:+APPIMAGE_EXTRACT_AND_RUN=1} /usr/bin/time -f '%e' "$@" 2>&1 >/dev/null | tail -1
}
a=() b=()
for ((i = 0; i <= runs; i++)); do
  ta=$(wall "$homes/a" "$appimage") tb=$(wall "$homes/b" "$program")
  ((i == 0)) && continue  # warm-up
  a+=("$ta") b+=("$tb")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ma=$(median "${a[@]}") mb=$(median "${b[@]}")
echo "runs $runs each, alternating${extract:+, AppImage extracted and run}"
echo "exec to exit after load: AppImage $ma s, program $mb s, ratio $(awk "BEGIN {printf \"%.3f\", $ma / $mb}")"
