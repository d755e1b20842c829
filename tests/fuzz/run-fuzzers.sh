#!/bin/sh
# Runs every libFuzzer target for a set time, all at once, each on a working copy of its
# committed corpus, and sums up: executions, time, corpus size, findings.
#
#   tests/fuzz/run-fuzzers.sh BUILD_DIR [SECONDS] [TARGETS...]
#
# Environment: FUZZ_FORKS  worker processes per target (default 2). A finding does not stop the
#                          target: every one is kept, and they are summed up by what failed
#              FUZZ_MERGE  1: merge what was found into tests/fuzz/corpus/<target>/ afterwards,
#                          keeping only inputs that add coverage (libFuzzer -merge=1)
# Findings (crash-*, leak-*, timeout-*, oom-*) land in BUILD_DIR/run/<target>/findings/; replay
# one with BUILD_DIR/tests/fuzz/fuzz_<target> FILE. Exits 1 when there is any.
set -eu

BUILD=${1:?usage: run-fuzzers.sh BUILD_DIR [SECONDS] [TARGETS...]}
SECONDS_EACH=${2:-60}
shift $(($# >= 2 ? 2 : 1))
TARGETS=${*:-main_sequence command_line version_gate lzma_encoder lzma2_encoder lzma_decoders}
FORKS=${FUZZ_FORKS:-2}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

# Limits: no input may take 10 s; the process may not grow beyond 2 GiB, and no single
# allocation beyond 512 MiB (the simulated heap of the main-sequence target gives at most
# 16 MiB, so more would come from the decision code or the expectations themselves).
FLAGS="-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1"
MAX_LEN_main_sequence=65536
MAX_LEN_command_line=8192
MAX_LEN_version_gate=140000
MAX_LEN_lzma_encoder=65536
MAX_LEN_lzma2_encoder=65536
MAX_LEN_lzma_decoders=65536

for target in $TARGETS; do
    run=$BUILD/run/$target
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/findings"
    cp "$ROOT/tests/fuzz/corpus/$target/"* "$run/corpus/"
    eval max_len=\$MAX_LEN_$target
    fork=""
    [ "$FORKS" -gt 0 ] && fork="-fork=$FORKS -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
    # shellcheck disable=SC2086
    "$BUILD/tests/fuzz/fuzz_$target" $FLAGS $fork -max_len="$max_len" \
        -max_total_time="$SECONDS_EACH" -artifact_prefix="$run/findings/" \
        "$run/corpus" >"$run/log" 2>&1 &
done
wait || true

status=0
printf '%-14s %14s %8s %12s %10s %9s\n' target executions seconds "corpus files" "corpus KiB" findings
for target in $TARGETS; do
    run=$BUILD/run/$target
    if [ "$FORKS" -gt 0 ]; then
        # The fork driver reports a running total: "#N: cov: ... time: Ts".
        executions=$(grep -o '^#[0-9]*' "$run/log" | tail -1 | tr -d '#')
    else
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
    fi
    files=$(ls "$run/corpus" | wc -l)
    kib=$(du -sk "$run/corpus" | cut -f1)
    findings=$(ls "$run/findings" | wc -l)
    printf '%-14s %14s %8s %12s %10s %9s\n' "$target" "${executions:-?}" "$SECONDS_EACH" \
        "$files" "$kib" "$findings"
    [ "$findings" -eq 0 ] || status=1
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
        "$BUILD/tests/fuzz/fuzz_$target" -merge=1 -max_len="$(eval echo \$MAX_LEN_$target)" \
            "$ROOT/tests/fuzz/corpus/$target" "$run/corpus" >"$run/merge.log" 2>&1
    fi
done
[ "$status" -eq 0 ] && exit 0

# What failed, once per kind: the failed check's message (up to its first ';', numbers left
# out) or the sanitizer's summary, with how many findings show it; of the first 200 findings of
# each target, as one fault is often found thousands of times.
for target in $TARGETS; do
    run=$BUILD/run/$target
    for finding in $(ls "$run/findings" | head -200); do
        finding=$run/findings/$finding
        "$BUILD/tests/fuzz/fuzz_$target" "$finding" 2>&1 |
            sed -n -e '/check failed/{n;s/^ *//;s/;.*//;p;q;}' -e 's/^SUMMARY: //p' | head -1 |
            sed "s/[0-9][0-9]*/N/g" | cut -c1-150 | sed "s|^|$target: |"
    done
done | sort | uniq -c | sort -rn
echo "run-fuzzers: findings in $BUILD/run/<target>/findings/; replay one with $BUILD/tests/fuzz/fuzz_<target> FILE"
exit 1
