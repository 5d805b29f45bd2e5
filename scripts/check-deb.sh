#!/usr/bin/env bash
# Installation check of the .deb, run by hand as root (not part of CI): does `apt install ./file.deb`
# on a clean Debian system pull everything the program needs, and does the installed program start?
#
#   sudo bash scripts/check-deb.sh [DEB] [--suite bookworm] [--root DIR] [--mirror URL]
#
# Makes (once, then reuses) a minimal Debian root with mmdebstrap holding only a base system, Xvfb and
# a font, installs the package there with apt from Debian's archive (a copy of the root is used, so
# the clean root stays clean), starts /usr/bin/trovana-global under Xvfb with a fresh HOME and passes
# when the window titled "Trovana" is mapped, the log shows the start page being served, the page's
# own report in the log shows the complete start page (the collection with every sample card, its
# three totals, the filter chips, Collection highlighted in the navigation: scripts/lib/start_page.py,
# 60 s to get there, then a line naming what is missing) and the screenshot taken after that shows
# the first card, the totals and the filter chips where the page has them. The screenshot, the program's output and apt's output go to build/check-deb/.
#
# The packages come from the mirror this machine's apt already uses (the first `deb` source of the
# Debian archive in its sources.list or sources.list.d/), or from `--mirror URL`; `--help` and every
# run name the mirror used; a reused root that was made from another mirror says so.
set -euo pipefail

script=$(readlink -f "$0")
cd "$(dirname "$script")/.."
source scripts/lib/debian-root.sh
begin_check check-deb bookworm '*/trovana-global_*_amd64.deb' "$script" "$@"
deb=$artefact

if [ ! -x "$root/usr/bin/Xvfb" ]; then
  echo "check-deb: making a minimal Debian $suite root in $root"
  if grep -q " $root/" /proc/mounts; then
    echo "check-deb: something is mounted under $root; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
  mmdebstrap --variant=apt --include=xvfb,xauth,fonts-dejavu-core,ca-certificates "$suite" "$root" "$mirror"
fi
made_from=$(root_mirror "$root")
[ "$made_from" = "$mirror" ] || echo "check-deb: the root was made from ${made_from:-an unknown mirror}; apt uses $mirror"
if chroot "$root" dpkg-query -W -f '${Package}\n' | grep -E '^(libgtk-3-0|libwebkit2gtk-4.1-0)$'; then
  echo "check-deb: FAIL: the clean root already has GTK/WebKit (above)" >&2
  exit 1
fi

# The install goes into a copy, so every check starts from the clean root.
work="$out/work"
rm -rf --one-file-system "$work"
cp -a "$root" "$work"
mount_root_filesystems "$work"
trap 'cleanup_root; [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true' EXIT
cp /etc/resolv.conf "$work/etc/resolv.conf"
# apt in the copy fetches from this run's mirror, whichever the root was made from.
find "$work/etc/apt/sources.list.d" -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) -delete 2>/dev/null || true
echo "deb $mirror $suite main" >"$work/etc/apt/sources.list"
cp "$deb" "$work/tmp/$(basename "$deb")"

echo "check-deb: apt install ./$(basename "$deb") in Debian $suite from $mirror"
if ! chroot "$work" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y ./tmp/$(basename "$deb")" \
  >"$out/apt.log" 2>&1; then
  tail -20 "$out/apt.log" >&2
  echo "check-deb: FAIL: apt could not install the package (build/check-deb/apt.log)" >&2
  exit 1
fi
echo "check-deb: installed $(chroot "$work" dpkg-query -W -f '${Package} ${Version}, ${Installed-Size} KiB' trovana-global)" \
  "with $(grep -c '^Setting up ' "$out/apt.log") packages set up"
for f in /usr/bin/trovana-global /usr/share/applications/dev.quillmark.trovana.global.desktop \
  /usr/share/metainfo/dev.quillmark.trovana.global.metainfo.xml; do
  [ -e "$work$f" ] || { echo "check-deb: FAIL: $f is not installed" >&2; exit 1; }
done

# The program runs without a resolver: a development build names hosts under .invalid, and nothing of
# this check should leave the machine but apt's downloads.
: >"$work/etc/resolv.conf"

start_xvfb "$work" "$out/xvfb.log"

mkdir -p "$work/tmp/home"
chroot "$work" env -i HOME=/tmp/home DISPLAY="$display" PATH=/usr/bin:/bin NO_AT_BRIDGE=1 \
  /usr/bin/trovana-global >"$out/program.out" 2>&1 &
app_pid=$!
started=$(date +%s%N)
window=""
for _ in $(seq 150); do
  window=$(xwininfo -display "$display" -root -tree | grep -E '"Trovana": \(' || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { echo "check-deb: FAIL: no window titled Trovana (build/check-deb/program.out)" >&2; exit 1; }
echo "check-deb: window after $((($(date +%s%N) - started) / 1000000)) ms: $(echo "$window" | sed 's/^ *//')"

for _ in $(seq 30); do
  grep -q 'serving the embedded bundle' "$out/program.out" && break
  sleep 0.5
done
grep -q 'serving the embedded bundle' "$out/program.out" ||
  { echo "check-deb: FAIL: the log does not show the start page being served (build/check-deb/program.out)" >&2; exit 1; }
# What the page shows, from its own report in the log: a release program has no other way in.
id=$(echo "$window" | awk '{print $1}')
rm -f "$out/report.json" "$out/window.png"
if shown=$(python3 scripts/lib/start_page.py log "$out/program.out" --timeout 60 --save "$out/report.json"); then
  echo "check-deb: the page's report in the log: $shown"
else
  echo "check-deb: FAIL: $shown (build/check-deb/program.out)" >&2
  import -display "$display" -window root "$out/window.png" 2>/dev/null || true
  exit 1
fi
# The screenshot, taken then and again until the screen shows the first card, the totals and the
# filter chips where the page has them: without a GPU, Mesa's software renderer can leave an
# earlier paint of the window on the screen for some seconds after the page is complete.
if shown=$(python3 scripts/lib/start_page.py screenshot --report "$out/report.json" --display "$display" \
  --window "$id" --out "$out/window.png" --timeout 60); then
  echo "check-deb: $shown"
else
  echo "check-deb: FAIL: $shown (build/check-deb/window.png)" >&2
  exit 1
fi
if grep -E '\[(ERROR)\]' "$out/program.out" | grep -v -E 'check for updates|Could not resolve host'; then
  echo "check-deb: FAIL: errors in the program's log (above)" >&2
  exit 1
fi
echo "check-deb: PASS: $(basename "$deb") installs on Debian $suite and shows its complete start page; screenshot in build/check-deb/window.png"
