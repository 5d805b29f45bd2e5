#!/usr/bin/env bash
# Alternates start-ups of the program and of the bare baseline; prints medians and ratios of the
# time from exec to the main page's finished load and of resident memory at that moment.
# Usage: startup.sh PROGRAM BARE_WEBVIEW WEB_DIR [RUNS]
set -euo pipefail
program=$1 bare=$2 web=$3 runs=${4:-15}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
a_ms=() a_kb=() b_ms=() b_kb=()
read_figures() { awk '/load-finished-ms/ {ms=$2} /rss-kb/ {kb=$2} END {print ms, kb}'; }
for ((i = 0; i <= runs; i++)); do
  read -r ms kb < <(HOME=$home XDG_DATA_HOME=$home/data TROVANA_TEST_EXIT_AFTER_LOAD=1 NO_AT_BRIDGE=1 \
    "$program" 2>/dev/null | read_figures)
  read -r bms bkb < <(NO_AT_BRIDGE=1 "$bare" "$web" 2>/dev/null | read_figures)
  ((i == 0)) && continue  # warm-up
  a_ms+=("$ms") a_kb+=("$kb") b_ms+=("$bms") b_kb+=("$bkb")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ma=$(median "${a_ms[@]}") mb=$(median "${b_ms[@]}") ka=$(median "${a_kb[@]}") kb=$(median "${b_kb[@]}")
echo "runs $runs each, alternating"
echo "load finished: program $ma ms, bare $mb ms, ratio $(awk "BEGIN {printf \"%.3f\", $ma / $mb}")"
echo "resident:      program $ka kB, bare $kb kB, ratio $(awk "BEGIN {printf \"%.3f\", $ka / $kb}")"
