#!/bin/sh
# Builds a static liblzma for the i686 Windows build from Debian's xz-utils source package: the
# newest Debian offers (trixie's 5.8: it decodes 1.14× as fast as bookworm's 5.4.1 on i686,
# see bench/results.md), else bookworm's own.
# Usage: build-liblzma-mingw.sh DEPS_DIR TOOLCHAIN_FILE
# Result: DEPS_DIR/liblzma-i686/{include,lib/liblzma.a}, and in DEPS_DIR/liblzma-i686/source the
# source it was built from. Quick when already built from that source.
set -eu
deps=$(realpath -m "$1")
toolchain=$(realpath "$2")
prefix="$deps/liblzma-i686"

if ! src=$("$(dirname "$0")/fetch-xz-source.sh" "$deps"); then
    mkdir -p "$deps/src"
    cd "$deps/src"
    if ! ls -d xz-utils-*/ >/dev/null 2>&1; then
        apt-get source -qq xz-utils >/dev/null 2>&1 || apt-get source xz-utils
    fi
    src=$(ls -d "$deps"/src/xz-utils-*/ | head -n 1)
fi
src=${src%/}
if [ -f "$prefix/lib/liblzma.a" ] && [ "$(cat "$prefix/source" 2>/dev/null)" = "$src" ]; then
    exit 0
fi
rm -rf "$deps/liblzma-build" "$prefix"
cmake -S "$src" -B "$deps/liblzma-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-O2 -ffunction-sections -fdata-sections" >/dev/null
cmake --build "$deps/liblzma-build" --target liblzma -j"$(nproc)" >/dev/null
mkdir -p "$prefix/lib" "$prefix/include"
cp "$deps/liblzma-build/liblzma.a" "$prefix/lib/"
cp -r "$src/src/liblzma/api/lzma.h" "$src/src/liblzma/api/lzma" "$prefix/include/"
echo "$src" > "$prefix/source"
