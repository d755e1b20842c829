#!/bin/sh
# Runs the whole e2e suite under wine: every case printed as it ends, then a summary; exits
# non-zero when any case fails. Expects `make all` to have built build/stub32.exe, build/stubpack
# and build/e2e-tools/. Extra arguments name single cases (unittest names, e.g.
# test_bare_loader.BareLoaderTest).
set -eu
cd "$(dirname "$0")"
exec python3 runner.py "$@"
