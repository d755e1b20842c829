#!/bin/sh
# Fails when a C or C++ file of the repository differs from what clang-format makes of it with
# the committed .clang-format, naming each such file. With --fix it formats them in place.
# Usage: check-format.sh [--fix]
set -eu
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.cpp' '*.h')
else
    files=$(find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
fi
if [ "${1:-}" = "--fix" ]; then
    # shellcheck disable=SC2086
    clang-format-14 -i $files
    exit 0
fi
# shellcheck disable=SC2086
if ! clang-format-14 --dry-run --Werror $files 2>/dev/null; then
    # shellcheck disable=SC2086
    for file in $files; do
        clang-format-14 --dry-run --Werror "$file" >/dev/null 2>&1 || echo "format: $file"
    done
    echo "format: these files differ from .clang-format; scripts/check-format.sh --fix formats them" >&2
    exit 1
fi
echo "format: every C and C++ file matches .clang-format"
