#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Trovana Global needs.
# Idempotent: packages already present are left alone and the package index is refreshed once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libbrotli-dev libarchive-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libgtest-dev
  xvfb xauth dbus-x11 libcpp-httplib-dev minisign openssl xdg-utils desktop-file-utils
  imagemagick clang-14 libclang-rt-14-dev ca-certificates nodejs
  locales strace
  # AppImage runtime (static archives) and the tools that pack and check an AppImage
  squashfs-tools libsquashfuse-dev libfuse3-dev fuse3 libzstd-dev liblzma-dev zlib1g-dev liblz4-dev liblzo2-dev
  libappimage-dev
  # Packing the AppImage's libraries, validating its metainfo, checking the .deb, the portability check
  patchelf appstream lintian mmdebstrap x11-utils
  # What the AppImage carries besides the program's libraries (modules, loaders, schemas)
  glib-networking dconf-gsettings-backend librsvg2-common gsettings-desktop-schemas libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
