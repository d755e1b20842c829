#!/bin/sh
# Builds a static liblzma for the i686 Windows build from Debian's xz-utils source package.
# Usage: build-liblzma-mingw.sh DEPS_DIR TOOLCHAIN_FILE
# Result: DEPS_DIR/liblzma-i686/{include,lib/liblzma.a}. Quick when already built.
set -eu
deps=$(realpath -m "$1")
toolchain=$(realpath "$2")
prefix="$deps/liblzma-i686"
[ -f "$prefix/lib/liblzma.a" ] && exit 0

mkdir -p "$deps/src"
cd "$deps/src"
if ! ls -d xz-utils-*/ >/dev/null 2>&1; then
    apt-get source -qq xz-utils >/dev/null 2>&1 || apt-get source xz-utils
fi
src=$(ls -d "$deps"/src/xz-utils-*/ | head -n 1)
cmake -S "$src" -B "$deps/liblzma-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-O2 -ffunction-sections -fdata-sections" >/dev/null
cmake --build "$deps/liblzma-build" --target liblzma -j"$(nproc)" >/dev/null
mkdir -p "$prefix/lib" "$prefix/include"
cp "$deps/liblzma-build/liblzma.a" "$prefix/lib/"
cp -r "$src/src/liblzma/api/lzma.h" "$src/src/liblzma/api/lzma" "$prefix/include/"
