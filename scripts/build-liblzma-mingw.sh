#!/bin/sh
# Builds a static liblzma for a Windows build from Debian's xz-utils source package.
#   newest (the loader's): the newest source Debian offers (trixie's 5.8: it decodes 1.14× as
#          fast as bookworm's 5.4.1 on i686, see bench/results.md), else bookworm's own.
#   host (stubpack.exe's): exactly the source of the liblzma the host stubpack links (the
#          version of the installed liblzma-dev), so that both stubpacks encode the same bytes.
# Usage: build-liblzma-mingw.sh DEPS_DIR TOOLCHAIN_FILE [ARCH [newest|host]]  (i686 newest)
# Result: DEPS_DIR/liblzma-ARCH/{include,lib/liblzma.a}, and in DEPS_DIR/liblzma-ARCH/source the
# source it was built from. Quick when already built from that source.
set -eu
deps=$(realpath -m "$1")
toolchain=$(realpath "$2")
arch=${3:-i686}
which=${4:-newest}
prefix="$deps/liblzma-$arch"

# Bookworm's source (the system's own deb-src) in DEPS_DIR/src: any version, or exactly $1.
find_source() {
    for dir in "$deps"/src/xz-utils-*/; do
        [ -f "$dir/debian/changelog" ] || continue
        if [ -z "$1" ] || [ "$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Version)" = "$1" ]
        then
            echo "${dir%/}"
            return 0
        fi
    done
    return 1
}
system_source() {
    find_source "$1" && return 0
    mkdir -p "$deps/src"
    package=xz-utils${1:+=$1}
    (cd "$deps/src" && { apt-get source -qq "$package" >/dev/null 2>&1 ||
                         apt-get source "$package" >&2; })
    find_source "$1"
}

case "$which" in
    newest)
        if ! src=$("$(dirname "$0")/fetch-xz-source.sh" "$deps"); then
            src=$(system_source "")
        fi
        ;;
    host)
        src=$(system_source "$(dpkg-query -W -f='${Version}' liblzma-dev)")
        ;;
    *)
        echo "build-liblzma-mingw: newest or host, not $which" >&2
        exit 2
        ;;
esac
src=${src%/}
if [ -f "$prefix/lib/liblzma.a" ] && [ "$(cat "$prefix/source" 2>/dev/null)" = "$src" ]; then
    exit 0
fi
build="$deps/liblzma-build-$arch"
rm -rf "$build" "$prefix"
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-O2 -ffunction-sections -fdata-sections" >/dev/null
cmake --build "$build" --target liblzma -j"$(nproc)" >/dev/null
mkdir -p "$prefix/lib" "$prefix/include"
cp "$build/liblzma.a" "$prefix/lib/"
cp -r "$src/src/liblzma/api/lzma.h" "$src/src/liblzma/api/lzma" "$prefix/include/"
echo "$src" > "$prefix/source"
