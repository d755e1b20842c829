#!/bin/sh
# Fetches the newest xz-utils source that Debian offers: trixie's. apt is pointed at lists of its
# own under DEPS_DIR/apt-trixie, so the system's sources and lists stay exactly as they are.
# Usage: fetch-xz-source.sh DEPS_DIR
# Result: DEPS_DIR/src-trixie/xz-utils-<version>/, its path on standard output. Exit code 1 when
# trixie's source cannot be had (no network, no such release); nothing is changed then.
set -eu
deps=$(realpath -m "$1")
target="$deps/src-trixie"
found=$(ls -d "$target"/xz-utils-*/ 2>/dev/null | tail -n 1 || true)
if [ -n "$found" ]; then
    echo "${found%/}"
    exit 0
fi
root="$deps/apt-trixie"
mkdir -p "$root/lists/partial" "$root/cache/archives/partial" "$target"
echo "deb-src http://deb.debian.org/debian trixie main" > "$root/sources.list"
set -- -o "Dir::Etc::SourceList=$root/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o "Dir::State::Lists=$root/lists" -o "Dir::Cache=$root/cache"
apt-get "$@" update >/dev/null 2>&1 || exit 1
# Newest first; a mirror may list a version whose files it does not hold yet.
for version in $(apt-cache "$@" showsrc xz-utils 2>/dev/null | sed -n 's/^Version: //p' |
                 sort -u -r -V); do
    if (cd "$target" && apt-get "$@" source "xz-utils=$version" >/dev/null 2>&1); then
        found=$(ls -d "$target"/xz-utils-*/ 2>/dev/null | tail -n 1 || true)
        if [ -n "$found" ]; then
            echo "${found%/}"
            exit 0
        fi
    fi
done
exit 1
