#!/bin/sh
# `make install` into a temporary DESTDIR: every file in place with its mode, the installed
# stubpack runs and builds a package from its built-in loader that verify accepts and that is the
# one the installed stub32.exe gives. `make dist` twice: SHA256SUMS matches both archives, which
# hold what they should and come out the same both times.
# Expects `make all` to have run; MAKE is the make to call (the Makefile passes its own).
set -eu
cd "$(dirname "$0")/../.."
make=${MAKE:-make}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "install-check: $*" >&2
    exit 1
}

prefix=/opt/stub32 root="$work/root"
"$make" --no-print-directory -s install DESTDIR="$root" PREFIX="$prefix" >/dev/null
installed="$root$prefix"
check_file() {  # FILE MODE [SOURCE]: FILE is there with MODE (and the bytes of SOURCE)
    [ -f "$installed/$1" ] || fail "$1 is not installed"
    [ "$(stat -c %a "$installed/$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$installed/$1")"
    [ $# -lt 3 ] || cmp -s "$installed/$1" "$3" || fail "$1 differs from $3"
}
check_file bin/stubpack 755 build/stubpack
check_file share/stub32/stub32.exe 644 build/stub32.exe
check_file share/doc/stub32/README.md 644 README.md
for doc in docs/*.md docs/*.png; do check_file "share/doc/stub32/$doc" 644 "$doc"; done
[ -z "$(find "$root" -path "$installed" -prune -o -print | grep -v -x -e "$root" -e "$root/opt")" ] ||
    fail "files outside $prefix"

version=$(sed -n 's/^set(STUBPACK_VERSION "\(.*\)")$/\1/p' tools/stubpack/CMakeLists.txt)
[ "$("$installed/bin/stubpack" --version)" = "stubpack $version" ] || fail "stubpack --version"
cp build/stub32.exe "$work/setup.exe"  # any 32-bit program will do as the setup program
(cd "$work" && "$installed/bin/stubpack" build -o built-in.exe --setup32 setup.exe >/dev/null) ||
    fail "the installed stubpack does not build"
"$installed/bin/stubpack" verify "$work/built-in.exe" >/dev/null || fail "verify refuses"
"$installed/bin/stubpack" build -o "$work/explicit.exe" --setup32 "$work/setup.exe" \
    --loader "$installed/share/stub32/stub32.exe" >/dev/null
cmp -s "$work/built-in.exe" "$work/explicit.exe" ||
    fail "the built-in loader is not the installed stub32.exe"

dist=build/dist
linux=stub32-$version-linux-x86_64 windows=stub32-$version-windows-x86_64
"$make" --no-print-directory -s dist >/dev/null
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(cut -d' ' -f3 "$dist/SHA256SUMS" | tr '\n' ' ')" = "$linux.tar.gz $windows.zip " ] ||
    fail "SHA256SUMS lists $(cut -d' ' -f3 "$dist/SHA256SUMS")"
cp "$dist/SHA256SUMS" "$work/first-sums"
"$make" --no-print-directory -s dist >/dev/null
cmp -s "$dist/SHA256SUMS" "$work/first-sums" || fail "make dist twice gives other bytes"

mkdir "$work/linux" "$work/windows"
tar -xzf "$dist/$linux.tar.gz" -C "$work/linux"
[ "$(tar -tzvf "$dist/$linux.tar.gz" | awk '{print $2}' | sort -u)" = "root/root" ] ||
    fail "the tar archive's files are not owned by root"
python3 -m zipfile -e "$dist/$windows.zip" "$work/windows"
for file in bin/stubpack share/stub32/stub32.exe share/doc/stub32/README.md \
            share/doc/stub32/docs/stubpack.md; do
    [ -f "$work/linux/$linux/$file" ] || fail "$linux.tar.gz has no $file"
done
for file in stubpack.exe stub32.exe README.md docs/stubpack.md; do
    [ -f "$work/windows/$windows/$file" ] || fail "$windows.zip has no $file"
done
cmp -s "$work/windows/$windows/stubpack.exe" build/stubpack.exe || fail "the zip's stubpack.exe"
cmp -s "$work/linux/$linux/share/stub32/stub32.exe" build/stub32.exe || fail "the tar's stub32.exe"
[ "$("$work/linux/$linux/bin/stubpack" --version)" = "stubpack $version" ] ||
    fail "the archived stubpack does not run"
echo "install-check: make install and make dist: all in place"
