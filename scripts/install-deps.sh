#!/bin/sh
# Installs everything the build and the tests need on Debian 12, as root.
# Idempotent: when every package and the liblzma source are present it only checks and returns.
set -eu

PACKAGES="cmake make g++ python3 xz-utils dpkg-dev
g++-mingw-w64-i686 g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 libz-mingw-w64-dev
liblzma-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
wine wine32:i386 wine64 osslsigncode openssl nlohmann-json3-dev nsis wixl 7zip hyperfine
clang-14 libclang-rt-14-dev clang-format-14
xvfb xdotool x11-utils imagemagick fonts-wine
python3-pefile icoutils"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ -n "$missing" ]; then
    echo "install-deps: installing:$missing"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# The Windows build links liblzma built from Debian's own xz-utils source package; the
# source needs deb-src entries.
SOURCES=/etc/apt/sources.list.d/debian.sources
if [ -f "$SOURCES" ] && ! grep -q "^Types:.*deb-src" "$SOURCES"; then
    $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$SOURCES"
    $SUDO apt-get update -qq
fi
