#!/usr/bin/env bash
# Portability check, run by hand as root (not part of CI): does the AppImage start on a Debian system
# that has no GTK and no WebKitGTK?
#
#   sudo bash scripts/check-appimage.sh [APPIMAGE] [--suite trixie] [--root DIR] [--mirror URL]
#
# Makes (once, then reuses) a minimal Debian root with mmdebstrap holding only a base system, Xvfb, a
# font and what the host side of an AppImage must provide (the C/C++ runtime, Mesa's GL stack,
# fontconfig/freetype, fuse3), checks that no GTK or WebKit library is in it, and runs the AppImage
# there twice (through FUSE and with --appimage-extract-and-run) under Xvfb with a fresh HOME. Each
# run passes when the window titled "Trovana" is mapped, the log shows the start page being served
# without page errors, and the start page is complete: the page's own report in the log (and, for
# AppImages of the test variant, which open a control socket, the page itself read through it) shows
# the collection with every sample card, its three totals, the filter chips and Collection highlighted
# in the navigation (scripts/lib/start_page.py; 60 s to get there, then a line naming what is
# missing). The screenshot is taken after that, until it shows the first card, the totals and the
# filter chips where the page has them (60 s). Screenshots and logs go to build/check-appimage/.
#
# The packages come from the mirror this machine's apt already uses (the first `deb` source of the
# Debian archive in its sources.list or sources.list.d/), or from `--mirror URL`; `--help` and every
# run name the mirror used; a reused root that was made from another mirror says so.
set -euo pipefail

script=$(readlink -f "$0")
cd "$(dirname "$script")/.."
source scripts/lib/debian-root.sh
begin_check check-appimage trixie '*/Trovana_Global_*_amd64.AppImage' "$script" "$@"
image=$artefact

# The host side: the C library and C++ runtime come with the base system; Mesa (GL, EGL, GLESv2 that
# WebKit opens at run time, the DRI drivers and the X/Wayland client libraries they link);
# fontconfig/freetype and one font; fuse3 for fusermount3; update-desktop-database and xdg-mime, which
# the program runs at every start to register its deep-link handler (desktop-file-utils needs GLib,
# not GTK); Xvfb to draw on. Nothing here pulls GTK or WebKit; the check below makes sure.
host_side=xvfb,xauth,libgl1,libegl1,libgles2,libgl1-mesa-dri,libfontconfig1,libfreetype6,fonts-dejavu-core,fuse3,ca-certificates,desktop-file-utils,xdg-utils
if [ ! -x "$root/usr/bin/Xvfb" ] || ! chroot "$root" dpkg-query -W ${host_side//,/ } >/dev/null 2>&1; then
  echo "check-appimage: making a minimal Debian $suite root in $root"
  if grep -q " $root/" /proc/mounts; then
    echo "check-appimage: something is mounted under $root; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
  mmdebstrap --variant=minbase --include="$host_side" --skip=check/empty "$suite" "$root" "$mirror"
fi
made_from=$(root_mirror "$root")
[ "$made_from" = "$mirror" ] ||
  echo "check-appimage: the root was made from ${made_from:-an unknown mirror}; remove $root to make it from $mirror"
if chroot "$root" dpkg-query -W -f '${Package}\n' | grep -E '^(libgtk-3|libgtk-4|libwebkit|libjavascriptcoregtk|libgdk-pixbuf)'; then
  echo "check-appimage: FAIL: the root has GTK/WebKit packages (above)" >&2
  exit 1
fi
if find "$root/usr/lib" -name 'libgtk-3.so*' -o -name 'libwebkit2gtk-4.1.so*' | grep .; then
  echo "check-appimage: FAIL: the root has GTK/WebKit libraries (above)" >&2
  exit 1
fi
echo "check-appimage: root has no GTK/WebKit; $(chroot "$root" sh -c '. /etc/os-release; echo "$PRETTY_NAME"')"

mount_root_filesystems "$root"
cp "$image" "$root/tmp/app.AppImage"
chmod 0755 "$root/tmp/app.AppImage"

start_xvfb "$root" "$out/xvfb.log"

# Asks the page, through the test variant's control socket, whether it mounted and reported ready;
# closes the test variant's other windows.
page_ready() { # page_ready SOCKET
  python3 - "$1" <<'EOF'
import json, socket, sys, time
deadline = time.time() + 30
while True:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sys.argv[1])
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("no control socket")
        time.sleep(0.5)
def ask(script, timeout=20):
    s.sendall((json.dumps({"op": "eval", "window": "main", "script": script}) + "\n").encode())
    return json.loads(f.readline())
f = s.makefile()
# The socket opens before the first page has loaded; wait for the page and its bridge first.
while not ask("return document.readyState === 'complete' && !!window.trovana;").get("value"):
    if time.time() > deadline:
        sys.exit("the page did not load")
    time.sleep(0.5)
script = """
  for (let i = 0; i < 100 && !window.__trovanaMounted; i++) await new Promise(r => setTimeout(r, 100));
  const ready = await window.trovana.invoke("plugin:trovana|bundle_ready").then(() => true, e => String(e));
  return {mounted: window.__trovanaMounted === true,
          class: document.documentElement.classList.contains("is-mounted"),
          heading: document.getElementById("collection-title")?.textContent ?? null,
          bundle_type: await window.trovana.invoke("plugin:app|bundle_type"),
          ready};
"""
answer = ask(script)
print(json.dumps(answer))
# Test builds also open a second, smaller window on top of the main one; closed, so that the
# screenshots show the main window alone.
def request(message):
    s.sendall((json.dumps(message) + "\n").encode())
    return json.loads(f.readline())
for label in request({"op": "windows"}).get("value") or []:
    if label != "main":
        request({"op": "close", "window": label})
v = answer.get("value") or {}
ok = answer.get("ok") and v.get("mounted") and v.get("class") and v.get("ready") is True and v.get("bundle_type") == "appimage"
sys.exit(0 if ok else 1)
EOF
}

failures=0
for mode in fuse extract-and-run; do
  home=/tmp/home-$mode
  mkdir -p "$root$home"
  env=(HOME="$home" DISPLAY="$display" TROVANA_TEST_CONTROL="$home/control.sock" LANG=C.UTF-8
       PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$home/run")
  [ "$mode" = extract-and-run ] && env+=(APPIMAGE_EXTRACT_AND_RUN=1)
  mkdir -p -m 0700 "$root$home/run"
  rm -f "$out/$mode.page.json" "$out/$mode.report.json"
  started=$(date +%s%N)
  chroot "$root" env -i "${env[@]}" /tmp/app.AppImage >"$out/$mode.out" 2>&1 &
  pid=$!
  verdict=PASS
  why=()
  title=""
  for _ in $(seq 120); do
    title=$(xwininfo -display "$display" -root -tree 2>/dev/null | grep '"Trovana": ("trovana-global"' | head -1 || true)
    [ -n "$title" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  window_after=$(( ($(date +%s%N) - started) / 1000000 ))
  [ -n "$title" ] || { verdict=FAIL; why+=("no window titled Trovana"); }
  ready="not asked (no control socket: not a test-variant AppImage)"
  # Only test-variant programs open the control socket; a release program has no such channel.
  for _ in $(seq 20); do [ -S "$root$home/control.sock" ] && break; sleep 0.5; done
  if [ -n "$title" ] && [ -S "$root$home/control.sock" ]; then
    if ready=$(page_ready "$root$home/control.sock"); then :; else verdict=FAIL; why+=("page not ready: $ready"); fi
    if shown=$(python3 scripts/lib/start_page.py control "$root$home/control.sock" --timeout 60 \
      --save "$out/$mode.page.json"); then
      echo "check-appimage: $mode: page read through the control socket: $shown"
    else
      verdict=FAIL; why+=("page read through the control socket: $shown")
    fi
  fi
  log="$root$home/.local/share/dev.quillmark.trovana.global/logs/Trovana Global.log"
  if [ -n "$title" ]; then
    if shown=$(python3 scripts/lib/start_page.py log "$log" --timeout 60 --save "$out/$mode.report.json"); then
      echo "check-appimage: $mode: the page's report in the log: $shown"
    else
      verdict=FAIL; why+=("the page's report in the log: $shown")
    fi
  fi
  # Taken once the page showed all it should, and again until the screen shows it too: without a GPU,
  # Mesa's software renderer can leave an earlier paint of the window (the header and the search box)
  # on the screen for some seconds after the page is complete. Where the parts are comes from the
  # page read through the control socket, else from the page's report.
  rm -f "$out/$mode.png"
  place="$out/$mode.page.json"
  [ -s "$place" ] || place="$out/$mode.report.json"
  if [ -n "$title" ] && [ -s "$place" ]; then
    if shown=$(python3 scripts/lib/start_page.py screenshot --report "$place" --display "$display" \
      --window "$(echo "$title" | awk '{print $1}')" --out "$out/$mode.png" --timeout 60); then
      echo "check-appimage: $mode: $shown"
    else
      verdict=FAIL; why+=("$shown")
    fi
  else
    import -display "$display" -window root "$out/$mode.png" 2>/dev/null || true
  fi
  painted_after=$(( ($(date +%s%N) - started) / 1000000 ))
  for _ in $(seq 20); do grep -q "OTA: serving the embedded bundle" "$log" 2>/dev/null && break; sleep 1; done
  grep -q "OTA: serving the embedded bundle" "$log" 2>/dev/null || { verdict=FAIL; why+=("log: start page not served"); }
  if grep -E '\]\[webview(::[^]]*)?\]\[(ERROR|WARN)\]' "$log" 2>/dev/null; then verdict=FAIL; why+=("page errors in the log"); fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 1
  if grep -q " $root/tmp/appimage-mount" /proc/mounts; then verdict=FAIL; why+=("mount left behind"); fi
  echo "check-appimage: $mode: $verdict (window after ${window_after} ms, painted after ${painted_after} ms; page: $ready)"
  for reason in "${why[@]}"; do echo "check-appimage: $mode: FAIL: $reason"; done
  [ "$verdict" = PASS ] || failures=$((failures + 1))
done

echo "check-appimage: $(basename "$image"): $(du -m "$image" | cut -f1) MB; $suite root without GTK/WebKit;" \
  "screenshots in $out"
exit $((failures > 0))
