#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build and prints, per target, the
# executions, the coverage (edges and features libFuzzer counted) and the
# corpus it ended with. Exits non-zero when any target found a fault; the
# failing input is kept under <build>/fuzz/artifacts/<target>/.
#
#   fuzz/run_campaign.sh [--seconds N] [--runs N] [--workers N] [--build DIR] [target...]
#
#   --seconds N   fuzzing time per target (default 600); CI uses 20
#   --runs N      stop a target after N executions instead (the time limit,
#                 when also given, still applies; single worker only)
#   --workers N   parallel fuzzing processes per target (default 1; more runs
#                 libFuzzer's fork mode)
#   --build DIR   the fuzz build (default build/fuzz, configured as in
#                 scripts/stage-40-fuzz.sh)
#   target...     some targets only (default: every *_fuzzer of the build)
#
# Each target starts from its committed seeds (fuzz/corpus/<target>) and the
# inputs earlier runs found (<build>/fuzz/work/<target>, where new ones go),
# so long campaigns resume. To fold good finds back into the seeds:
#   <build>/fuzz/<target> -merge=1 fuzz/corpus/<target> <build>/fuzz/work/<target>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
runs=
seconds_set=
workers=1
build=build/fuzz
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; seconds_set=1; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --workers) workers=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done
if [ -n "$runs" ]; then
    # libFuzzer's fork mode counts no total, so a count needs one process.
    if [ "$workers" -gt 1 ]; then
        echo "--runs takes a single worker" >&2
        exit 2
    fi
    [ -n "$seconds_set" ] || seconds=0  # 0: no time limit
fi
bin="$build/fuzz"
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$bin"/*_fuzzer; do
        [ -x "$f" ] && targets+=("$(basename "$f")")
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $bin: build them first (see scripts/stage-40-fuzz.sh)" >&2
    exit 2
fi

# The targets that need the device's paths mount their own /tmp, so
# libFuzzer's own temporary files must live elsewhere.
export TMPDIR="$PWD/$build/fuzz/tmp"
mkdir -p "$TMPDIR"
# Sanitizer reports end the run; leaks count as faults.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=0
rows=()
for target in "${targets[@]}"; do
    work="$build/fuzz/work/$target"
    artifacts="$build/fuzz/artifacts/$target"
    log="$build/fuzz/logs/$target.log"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" -timeout=10 -rss_limit_mb=2048)
    if [ "$workers" -gt 1 ]; then
        options+=(-fork="$workers" -ignore_crashes=0)
    fi
    if [ -n "$runs" ]; then
        options+=(-runs="$runs")
        echo "== $target: $runs executions${seconds_set:+ or ${seconds}s}"
    else
        echo "== $target: ${seconds}s, $workers worker(s)"
    fi
    status=0
    "$bin/$target" "${options[@]}" "$work" "fuzz/corpus/$target" > "$log" 2>&1 || status=$?
    # Single process: the final stats; fork mode: the last progress line.
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+:?[[:space:]].*cov: [0-9]+' "$log" | tail -n 1 || true)
    [ -n "$execs" ] || execs=$(sed -E 's/^#([0-9]+).*/\1/' <<< "$last")
    cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<< "$last")
    ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<< "$last")
    corpus=$(find "$work" -type f | wc -l)
    verdict=ok
    if [ "$status" -ne 0 ]; then
        verdict="FAULT (exit $status, see $log)"
        failed=1
        grep -E 'ERROR|_fuzzer: |SUMMARY|Test unit written' "$log" | head -n 8 || true
    fi
    rows+=("$(printf '%-26s %12s %8s %8s %8s  %s' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$verdict")")
done

echo
printf '%-26s %12s %8s %8s %8s  %s\n' target executions edges features corpus result
printf '%s\n' "${rows[@]}"
exit "$failed"
