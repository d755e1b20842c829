#!/bin/sh
# Fetches and unpacks Debian's 7zip source package (the LZMA SDK's C sources are in its C/) into
# DEPS_DIR/src, once: later runs only print the path. Safe to run from several make targets at
# the same time: the fetch holds a lock, and unpacks in a scratch folder that is renamed into place
# only when whole.
# Usage: fetch-7zip-source.sh DEPS_DIR
# Result: DEPS_DIR/src/7zip-<version>/, its path on standard output. Exit code 1 when no source
# can be had (no network, no deb-src entry).
set -eu
deps=$(realpath -m "$1")
src="$deps/src"
mkdir -p "$src"

found() {
    for dir in "$src"/7zip-*/; do
        [ -f "$dir/C/LzmaEnc.c" ] || continue
        echo "${dir%/}"
        return 0
    done
    return 1
}

found && exit 0
exec 9>"$src/.7zip-fetch.lock"
flock 9
found && exit 0
scratch=$(mktemp -d "$src/.7zip-fetch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if ! (cd "$scratch" && { apt-get source -qq 7zip >/dev/null 2>&1 || apt-get source 7zip >&2; })
then
    # The lists may be missing or out of date (a new upload removes the old files).
    apt-get update >/dev/null 2>&1 || true
    (cd "$scratch" && apt-get source 7zip >&2) || exit 1
fi
for dir in "$scratch"/7zip-*/; do
    [ -f "$dir/C/LzmaEnc.c" ] || continue
    name=$(basename "$dir")
    mv "$dir" "$src/$name"
    echo "$src/$name"
    exit 0
done
echo "fetch-7zip-source: no 7zip source with C/LzmaEnc.c" >&2
exit 1
