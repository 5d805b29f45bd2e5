#!/usr/bin/env bash
# Renders the binary files of the web bundle that are committed as they are: the PNG icons and
# favicon.ico from brand/logo-mark.svg (ImageMagick), and the interface font, a Latin subset of
# DejaVu Sans compressed to WOFF2 (fonttools' subsetter and woff2_compress; Debian packages
# imagemagick, python3-fonttools, woff2, fonts-dejavu-core). Run it after changing the logo, then
# run build.py.
set -euo pipefail
cd "$(dirname "$0")/../src"
convert=/usr/bin/convert
logo=public/brand/logo-mark.svg

render() { # size, output
  "$convert" -background none -density 384 "$logo" -resize "$1x$1" -strip "PNG32:$2"
}
mkdir -p public/icons
for size in 32 64 128 192 512; do render "$size" "public/icons/${size}x${size}.png"; done
render 256 "public/icons/128x128@2x.png"
# Maskable: the mark on a full square with the safe-zone margin the platforms crop away.
"$convert" -size 512x512 xc:'#0f766e' \( -background none -density 384 "$logo" -resize 380x380 \) \
  -gravity center -composite -strip "PNG32:public/icons/maskable-512x512.png"
"$convert" -background none -density 384 "$logo" -define icon:auto-resize=48,32,16 public/favicon.ico

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 -m fontTools.subset /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
  --unicodes="U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+2000-206F,U+20AC,U+2122,U+2212" \
  --layout-features='*' --output-file="$tmp/trovana-sans-latin.ttf"
woff2_compress "$tmp/trovana-sans-latin.ttf" >/dev/null
cp "$tmp/trovana-sans-latin.woff2" assets/trovana-sans-latin.woff2
