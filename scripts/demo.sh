#!/bin/sh
# `make demo`: runs build/stub32.exe under wine (in a throwaway prefix in the e2e work folder,
# build/e2e/ unless STUB32_E2E_WORK names another) and prints what happened: a package made by
# stubpack from the two probe setup programs, run as it is and with /32 (which build ran, with
# which command line, whether the temporary copy was removed); `stubpack inspect` of it; the box
# of the loader as built and that of a damaged package; the damaged package run with /quiet: no
# box, its record in the event log and its exit code.
set -eu
cd "$(dirname "$0")/.."
exec python3 tests/e2e/demo.py
