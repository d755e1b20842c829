#!/bin/sh
# `make demo`: runs build/stub32.exe under wine (in a throwaway prefix under build/e2e/) and
# prints what it showed and how it ended: the loader as built, and, once build/stubpack exists,
# an intact package and a damaged one.
set -eu
cd "$(dirname "$0")/.."
exec python3 tests/e2e/demo.py
