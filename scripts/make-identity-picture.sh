#!/bin/sh
# Draws docs/package-identity.png: a package built with an author's icon and version information,
# its icon read back out of the package (wrestool, icotool) beside the Identity section that
# `stubpack inspect` prints for it. Run after `make`; needs icoutils and ImageMagick
# (scripts/install-deps.sh installs both).
# Usage: make-identity-picture.sh [OUT.png]
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/docs/package-identity.png}
stubpack=$repo/build/stubpack
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The author's icon, four sizes.
convert -size 256x256 xc:none -fill "#1f6feb" -draw "roundrectangle 16,16 240,240 40,40" \
    -fill white -font DejaVu-Sans-Bold -pointsize 120 -gravity center -annotate +0+0 "Ex" \
    -depth 8 -define icon:auto-resize=256,48,32,16 product.ico
# The smallest setup program stubpack takes: a DOS header and the PE header of a 32-bit program.
python3 -c "
b = bytearray(4096); b[0:2] = b'MZ'; b[60] = 64; b[64:66] = b'PE'; b[68:70] = b'\x4c\x01'
b[86] = 2; b[88:90] = b'\x0b\x01'; open('setup.exe', 'wb').write(b)"

"$stubpack" build -o example-setup.exe --setup32 setup.exe --icon product.ico \
    --version-info "CompanyName=Example Software Ltd." \
    --version-info "ProductName=Example Photo Organizer" \
    --version-info "FileDescription=Example Photo Organizer Setup" \
    --version-info "LegalCopyright=Copyright 2026 Example Software Ltd." \
    --version-info FileVersion=4.2.1.0 --version-info ProductVersion=4.2 --quiet >/dev/null

# The icon as the package holds it, not the file it came from.
wrestool -x -t 14 -o package.ico example-setup.exe
icotool -l package.ico
convert "package.ico[0]" icon-256.png
convert "package.ico[1]" icon-48.png
convert "package.ico[3]" icon-16.png

{
    echo "\$ stubpack inspect example-setup.exe"
    "$stubpack" inspect example-setup.exe | sed -n '/^Identity/,/^$/p'
} >inspect.txt

convert -background white -fill "#222222" -font DejaVu-Sans-Mono -pointsize 15 \
    label:"$(cat inspect.txt)" -bordercolor white -border 16 text.png
convert -background white icon-256.png \( icon-48.png icon-16.png -gravity center -append \) \
    -gravity center +append -bordercolor white -border 16 icons.png
convert -background white icons.png text.png -gravity center +append -strip "$out"
echo "wrote $out"
