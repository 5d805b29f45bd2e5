#!/usr/bin/env bash
# Makes Trovana_Global_<version>_amd64.AppImage from a configured and built build directory:
#
#   bash scripts/make-appimage.sh build/release [OUT_DIR]     # or: cmake --build build/release --target appimage
#
# The build must have been configured with TROVANA_BUNDLE_TYPE=appimage (release and test builds are)
# and have built trovana-global and trovana_appimage_runtime. Everything the program loads that a
# desktop system does not reliably have is copied from this machine's Debian packages into the AppDir
# (build/<preset>/appimage/AppDir), except what packaging/appimage/exclude-libs.txt names. The AppImage
# lands in OUT_DIR (default: the build directory).
#
# TROVANA_APPIMAGE_SETTINGS names another settings file than the build's packaging/appimage.env. One
# that sets BASE_APPDIR (and APPDIR_NAME) makes the AppImage of another build of the same program
# from that finished AppDir, exchanging only the program and the metainfo: the test variant's
# second version is packed that way.
set -euo pipefail

die() { echo "make-appimage: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: make-appimage.sh BUILD_DIR [OUT_DIR]"
build=$(readlink -f "$1")
out=$(readlink -f "${2:-$build}")
src=$(readlink -f "$(dirname "$0")/..")
settings="${TROVANA_APPIMAGE_SETTINGS:-$build/packaging/appimage.env}"
[ -f "$settings" ] || die "$settings is missing: configure $build with CMake first"
# shellcheck source=/dev/null
. "$settings"   # VERSION, BUNDLE_TYPE, PROGRAM, RUNTIME, METAINFO, ZSTD_LEVEL [BASE_APPDIR BASE_PROGRAM APPDIR_NAME]
[ "$BUNDLE_TYPE" = appimage ] ||
  die "$build records bundle type '$BUNDLE_TYPE'; reconfigure with -DTROVANA_BUNDLE_TYPE=appimage"
[ -x "$PROGRAM" ] || die "$PROGRAM is missing: build the target trovana-global"
[ -x "$RUNTIME" ] || die "$RUNTIME is missing: build the target trovana_appimage_runtime"
for tool in patchelf mksquashfs readelf python3 glib-compile-schemas; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

multiarch=/usr/lib/x86_64-linux-gnu
webkit_dir=$multiarch/webkit2gtk-4.1
pixbuf_dir=$multiarch/gdk-pixbuf-2.0/2.10.0
app_id=dev.quillmark.trovana.global
started=$(date +%s)

appdir="$build/appimage/${APPDIR_NAME:-AppDir}"
rm -rf "$appdir"
mkdir -p "$appdir"/usr/{bin,lib,share}

# --- Pack (at the end, or at once for another build of a finished AppDir) -----------------------------
pack() {
  mkdir -p "$out"
  image="$out/Trovana_Global_${VERSION}_amd64.AppImage"
  payload="$build/appimage/${APPDIR_NAME:-AppDir}.squashfs"
  rm -f "$payload" "$image"
  mksquashfs "$appdir" "$payload" -comp zstd -Xcompression-level "${ZSTD_LEVEL:-19}" -root-owned -noappend -quiet -no-progress \
    >/dev/null
  cat "$RUNTIME" "$payload" >"$image.part"
  chmod 0755 "$image.part"
  mv "$image.part" "$image"
  rm -f "$payload"
  echo "make-appimage: $image ($(du -m "$image" | cut -f1) MB, $1, $(($(date +%s) - started)) s)"
}

# --- The program and what it loads besides its DT_NEEDED libraries ---------------------------------
# WebKit's helper processes (all three that this WebKit ships: it decides at run time which it starts)
# and the injected bundle the web process loads; MiniBrowser is a developer tool and stays out.
# GIO modules: TLS for the page's https images (glib-networking), the GNOME proxy settings, the dconf
# GSettings back end. libproxy's module is left out: it pulls a JavaScript engine for PAC files, and the
# program's own requests (libcurl) read the proxy variables themselves. gdk-pixbuf loaders: PNG and
# JPEG are built into gdk-pixbuf; SVG is needed for the symbolic icons of icon themes, the others are
# small formats icon themes and dialogs use. No GStreamer plugins: the pages play no media.
strip_copy() { # strip_copy SRC DEST: copy without debug information
  mkdir -p "$(dirname "$2")"
  objcopy --strip-debug "$1" "$2"
  chmod --reference="$1" "$2"
}

if [ -n "${BASE_APPDIR:-}" ]; then
  # Hard links: nothing is copied but the program. Every file replaced below is removed first, so the
  # finished AppDir keeps its own.
  [ -x "$BASE_APPDIR/AppRun" ] || die "$BASE_APPDIR is not a finished AppDir: make the first AppImage first"
  needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
  [ "$(needed "$PROGRAM")" = "$(needed "$BASE_PROGRAM")" ] ||
    die "$PROGRAM needs other libraries than $BASE_PROGRAM: make its AppImage from scratch"
  cp -al "$BASE_APPDIR/." "$appdir/"
  rm -f "$appdir/usr/bin/trovana-global" "$appdir/usr/share/metainfo/$app_id.metainfo.xml"
  strip_copy "$PROGRAM" "$appdir/usr/bin/trovana-global"
  patchelf --set-rpath '$ORIGIN/../lib' "$appdir/usr/bin/trovana-global"
  install -Dm 0644 "$METAINFO" "$appdir/usr/share/metainfo/$app_id.metainfo.xml"
  pack "program of $BASE_APPDIR exchanged"
  exit 0
fi
strip_copy "$PROGRAM" "$appdir/usr/bin/trovana-global"
for helper in WebKitWebProcess WebKitNetworkProcess WebKitGPUProcess; do
  strip_copy "$webkit_dir/$helper" "$appdir/usr/lib/webkit2gtk-4.1/$helper"
done
strip_copy "$webkit_dir/injected-bundle/libwebkit2gtkinjectedbundle.so" \
  "$appdir/usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so"
for module in libgiognutls.so libgiognomeproxy.so libdconfsettings.so; do
  strip_copy "$multiarch/gio/modules/$module" "$appdir/usr/lib/gio/modules/$module"
done
for loader in svg gif ico bmp xpm ani; do
  strip_copy "$pixbuf_dir/loaders/libpixbufloader-$loader.so" \
    "$appdir/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-$loader.so"
done

# --- Libraries: the DT_NEEDED closure, without the host's libraries and without descending into them --
excluded() { # excluded SONAME
  local pattern
  while read -r pattern; do
    # shellcheck disable=SC2254
    case "$1" in $pattern) return 0 ;; esac
  done < <(grep -v '^\s*\(#\|$\)' "$src/packaging/appimage/exclude-libs.txt")
  return 1
}
declare -A bundled=() skipped=()
queue=()
while IFS= read -r -d '' f; do queue+=("$f"); done < <(find "$appdir/usr" -type f -print0)
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  # ldd resolves every soname the file needs the way the loader would on this machine.
  declare -A where=()
  while read -r name _ path _; do
    [ -n "$path" ] && where[$name]=$path
  done < <(ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $2, $3}')
  for soname in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -z "${bundled[$soname]:-}" ] && [ -z "${skipped[$soname]:-}" ] || continue
    if excluded "$soname"; then
      skipped[$soname]=1
      continue
    fi
    [ -n "${where[$soname]:-}" ] || die "$file needs $soname, which this machine does not have"
    strip_copy "$(readlink -f "${where[$soname]}")" "$appdir/usr/lib/$soname"
    bundled[$soname]=1
    queue+=("$appdir/usr/lib/$soname")
  done
  unset where
done

# Every bundled ELF file finds its libraries through a RUNPATH relative to itself, so the AppImage
# sets no LD_LIBRARY_PATH that programs started for the user would inherit.
while IFS= read -r -d '' f; do
  [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  rel=$(realpath --relative-to="$(dirname "$f")" "$appdir/usr/lib")
  if [ "$rel" = . ]; then origin='$ORIGIN'; else origin="\$ORIGIN/$rel"; fi
  patchelf --set-rpath "$origin" "$f"
done < <(find "$appdir/usr" -type f -print0)

# WebKitGTK starts its helpers and loads the injected bundle from a directory compiled in as an
# absolute path. Rewrite it to a relative path of the same length; the program runs with the AppDir as
# its working directory (AppRun starts it there, and the program enters it itself when started any
# other way), where the relative path names the bundled copies.
python3 - "$appdir/usr/lib/libwebkit2gtk-4.1.so.0" "$webkit_dir" <<'EOF'
import sys
path, old = sys.argv[1], sys.argv[2].encode()
new = b"usr/lib/webkit2gtk-4.1"
new = b"./" * ((len(old) - len(new)) // 2) + new
if len(new) != len(old):
    sys.exit(f"cannot make a relative path of {len(old)} bytes for {old!r}")
data = open(path, "rb").read()
count = data.count(old + b"\0") + data.count(old + b"/")
if count == 0:
    sys.exit(f"{old!r} not found in {path}")
data = data.replace(old + b"\0", new + b"\0").replace(old + b"/", new + b"/")
open(path, "wb").write(data)
print(f"make-appimage: {count} helper path(s) in libwebkit2gtk-4.1.so.0 now {new.decode()}")
EOF

# --- Read-ahead list -----------------------------------------------------------------------------------
# The runtime reads these files through its mount while the program starts, so the page faults of the
# program and of WebKit's processes find them in the page cache. They are the bundled libraries the
# program and the two helpers WebKit starts with every page load need, largest first (the largest are
# read from start to end anyway); small ones cost a request either way and are left to demand.
declare -A startup=()
queue=("$appdir/usr/bin/trovana-global" "$appdir/usr/lib/webkit2gtk-4.1/WebKitWebProcess"
  "$appdir/usr/lib/webkit2gtk-4.1/WebKitNetworkProcess")
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for soname in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -f "$appdir/usr/lib/$soname" ] && [ -z "${startup[$soname]:-}" ] || continue
    startup[$soname]=1
    queue+=("$appdir/usr/lib/$soname")
  done
done
for soname in "${!startup[@]}"; do
  size=$(stat -c %s "$appdir/usr/lib/$soname")
  ((size >= 1048576)) && echo "$size usr/lib/$soname"
done | sort -rn | cut -d' ' -f2 >"$appdir/.appimage-prefetch"
[ -s "$appdir/.appimage-prefetch" ] || die "no start-up library to read ahead"

# --- Module caches and schemas ------------------------------------------------------------------------
# The loaders cache names each loader by a path relative to the AppDir (the working directory).
# gdk-pixbuf-query-loaders writes absolute paths whatever it is given, so the AppDir's prefix is cut.
(cd "$appdir" && "$multiarch/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders" usr/lib/gdk-pixbuf-2.0/2.10.0/loaders/*.so) |
  sed "s|^\"$appdir/|\"|" >"$appdir/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache"
grep -q '^"usr/lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-svg.so"' \
  "$appdir/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache" || die "gdk-pixbuf-query-loaders did not list the loaders"
gio-querymodules "$appdir/usr/lib/gio/modules" 2>/dev/null ||
  "$multiarch/glib-2.0/gio-querymodules" "$appdir/usr/lib/gio/modules"
# GTK's own settings and the desktop schemas GTK, the proxy module and WebKit read.
schemas="$appdir/usr/share/glib-2.0/schemas"
mkdir -p "$schemas"
dpkg -L libgtk-3-common gsettings-desktop-schemas | grep -E '/glib-2.0/schemas/[^/]+\.(gschema|enums)\.xml$' |
  xargs cp -t "$schemas"
glib-compile-schemas --strict "$schemas"

# --- Desktop integration --------------------------------------------------------------------------------
install -m 0755 "$src/packaging/appimage/AppRun" "$appdir/AppRun"
install -m 0644 "$src/packaging/linux/$app_id.desktop" "$appdir/$app_id.desktop"
install -Dm 0644 "$src/packaging/linux/$app_id.desktop" "$appdir/usr/share/applications/$app_id.desktop"
install -Dm 0644 "$METAINFO" "$appdir/usr/share/metainfo/$app_id.metainfo.xml"
icons="$src/web/dist-native/icons"
install -m 0644 "$icons/128x128@2x.png" "$appdir/$app_id.png"
ln -s "$app_id.png" "$appdir/.DirIcon"
for size in 32 64 128 192 512; do
  install -Dm 0644 "$icons/${size}x${size}.png" "$appdir/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
done
install -Dm 0644 "$icons/128x128@2x.png" "$appdir/usr/share/icons/hicolor/256x256/apps/$app_id.png"

pack "${#bundled[@]} libraries"
