#!/usr/bin/env bash
# The listing request on the device's processor: ARM instructions and system
# calls of cardkeep's file-list request, as shipped (dynamic, ARM build),
# beside a BusyBox pipeline built for armhf (Debian's busybox-static) that
# prints the same lines, per family "ls -1 | grep | sort -r" and "stat -c
# %n,%s" over the names (what xargs would run), each stage counted on its
# own under qemu-arm. Cards of 0, 1,000 and 10,000 recordings, each with a
# ".dat" companion, in the three families. Prints counts, per-recording
# figures and ratios; never passes or fails.
#
#   bench/arm/listing.sh
#
# Instructions (counter.sh) include the dynamic loader and the C library's
# start-up and exit; system calls are the lines of qemu-user's -strace. The
# request runs inside the device sandbox, the host's recorder_sim answering
# on the queues. Builds: build/arm-bench-O2 (cardkeep) and build/host
# (sandbox and simulator); cards and counts in build/arm-bench-listing.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
work=$PWD/build/arm-bench-listing
key=listing-bench-key
sizes=(0 1000 10000)
busybox=$PWD/build/armhf-peers/bin/busybox

bench/setup.sh >/dev/null
# shellcheck source=bench/arm/counter.sh
source bench/arm/counter.sh
# shellcheck source=bench/arm/builds.sh
source bench/arm/builds.sh
counter_setup build/arm-bench-counts

echo "-- building cardkeep for ARM, the sandbox and the simulator for the host" >&2
arm_bench_build O2 cardkeep
cmake -S . -B build/host -DRECORDER_WERROR=ON >/dev/null
cmake --build build/host -j "$jobs" --target devbox emulation_standin recorder_sim >/dev/null
cardkeep=$PWD/build/arm-bench-O2/cardkeep/cardkeep
devbox=$PWD/build/host/emulation/sandbox/devbox
recorder_sim=$PWD/build/host/emulation/recorder_sim/recorder_sim

# card N: a device state with N recordings spread over the families, named
# by start time as the recorder names them, each with its companion.
card() {
    local n=$1 state=$work/state-$1
    rm -rf "$state"
    mkdir -p "$state/tmp" "$state/mmc"
    head -c 804 /dev/zero >"$state/tmp/Info.bin"
    printf '%s' "$key" | dd of="$state/tmp/Info.bin" bs=1 seek=36 conv=notrunc status=none
    (
        cd "$state/mmc"
        awk -v n="$n" 'BEGIN {
            split("rec pmr evt", family, " ")
            for (i = 0; i < n; i++) {
                t = 1700000 + i * 37
                printf "%s-2026%02d%02d-%02d%02d%02d\n", family[i % 3 + 1], 1 + int(t / 43200) % 12,
                    1 + int(t / 1440) % 28, int(t / 60) % 24, t % 60, i % 60
            }
        }' | while read -r base; do
            printf '%*s' $((RANDOM % 1000)) '' >"$base.mp4"
            : >"$base.dat"
        done
    )
}

# Run inside the sandbox: the request, then the pipeline's stages, each
# under the counter with -strace; one "name insns syscalls" line per step in
# $1/steps. The listing lines of both go to $1/request.out and
# $1/pipeline.out.
cat >"$work.inner.sh" <<'INNER'
#!/bin/bash
set -euo pipefail
dir=$1 counter_sh=$2 counter_dir=$3 busybox=$4 cardkeep=$5 query=$6
# shellcheck source=bench/arm/counter.sh
source "$counter_sh"
: >"$dir/steps"
: >"$dir/pipeline.out"
step() {
    local name=$1 input=$2 output=$3
    shift 3
    rm -f "$dir/count" "$dir/strace"
    # Exit statuses are not examined (grep finds nothing on an empty card):
    # the outputs are compared afterwards.
    count_all "$dir/count" -strace -D "$dir/strace" "$@" <"$input" >"$output" || true
    echo "$name $(awk '{ print $2 }' "$dir/count") $(grep -cE '^[0-9]+ [a-z_0-9]+\(' "$dir/strace")" >>"$dir/steps"
}
QUERY_STRING=$query step request /dev/null "$dir/request.raw" "$cardkeep"
cd /mnt/mmc
for family in rec pmr evt; do
    step "$family-ls" /dev/null "$dir/ls" "$busybox" ls -1
    step "$family-grep" "$dir/ls" "$dir/grep" "$busybox" grep "^$family.*mp4\$"
    step "$family-sort" "$dir/grep" "$dir/sorted" "$busybox" sort -r
    mapfile -t names <"$dir/sorted"
    if [ ${#names[@]} -gt 0 ]; then
        step "$family-stat" /dev/null "$dir/stat" "$busybox" stat -c '%n,%s' "${names[@]}"
        cat "$dir/stat" >>"$dir/pipeline.out"
    fi
done
INNER
chmod +x "$work.inner.sh"

mkdir -p "$work"
for n in "${sizes[@]}"; do
    echo "-- card of $n recordings" >&2
    card "$n"
    state=$work/state-$n
    run=$work/run-$n
    mkdir -p "$run"
    "$devbox" --state "$state" \
        --service "$recorder_sim --mode device --log /opt/.devbox/state/requests.log --ready \"\$DEVBOX_READY\"" \
        -- "$work.inner.sh" "$run" "$PWD/bench/arm/counter.sh" "$counter_dir" "$busybox" "$cardkeep" \
        "key=$key&get_filelist=true"
    # The request's body: the state line, the file lines, the result digit.
    if [ "$(tail -c 1 "$run/request.raw")" != 0 ]; then
        echo "the listing request did not succeed on the card of $n; its output ends:" >&2
        tail -c 300 "$run/request.raw" >&2
        exit 1
    fi
    grep -E '^(rec|pmr|evt).*,[0-9]+$' "$run/request.raw" >"$run/request.out" || true
    if ! cmp -s "$run/request.out" "$run/pipeline.out"; then
        echo "the pipeline prints other lines than the request on the card of $n" >&2
        exit 1
    fi
done

# One line per card: recordings, then the request's instructions and system
# calls, then the pipeline's (all its stages).
for n in "${sizes[@]}"; do
    awk -v n="$n" '$1 == "request" { ri = $2; rs = $3; next } { pi += $2; ps += $3 }
        END { print n, ri, rs, pi + 0, ps + 0 }' "$work/run-$n/steps"
done >"$work/totals"

# The first card is the empty one: its figures are the fixed cost.
awk '{ n[NR] = $1; ri[NR] = $2; rs[NR] = $3; pi[NR] = $4; ps[NR] = $5 }
END {
    print ""
    print "listing request on ARM (cardkeep as built at -O2) beside the BusyBox pipeline (armhf), whole processes"
    printf "%11s %14s %14s %8s %10s %10s %8s\n", "recordings", "request insns", "busybox insns", "ratio",
        "req sysc", "bb sysc", "ratio"
    for (i = 1; i <= NR; i++)
        printf "%11d %14d %14d %8.3f %10d %10d %8.3f\n", n[i], ri[i], pi[i], ri[i] / pi[i], rs[i], ps[i], rs[i] / ps[i]
    print ""
    printf "per recording, above the empty card (request: %d instructions, %d system calls)\n", ri[1], rs[1]
    printf "%11s %14s %14s %8s %10s %10s\n", "recordings", "request insns", "busybox insns", "ratio", "req sysc", "bb sysc"
    for (i = 2; i <= NR; i++) {
        r = ri[i] - ri[1]; p = pi[i] - pi[1]
        printf "%11d %14.1f %14.1f %8.3f %10.3f %10.3f\n", n[i], r / n[i], p / n[i], r / p,
            (rs[i] - rs[1]) / n[i], (ps[i] - ps[1]) / n[i]
    }
    print ""
    a = NR - 1; b = NR; k = n[b] / n[a]; added = n[b] - n[a]
    printf "growth from %d to %d recordings (%gx): request %.2fx the instructions (%.1f per recording added), ",
        n[a], n[b], k, (ri[b] - ri[1]) / (ri[a] - ri[1]), (ri[b] - ri[a]) / added
    printf "pipeline %.2fx (%.1f per recording added)\n", (pi[b] - pi[1]) / (pi[a] - pi[1]), (pi[b] - pi[a]) / added
}' "$work/totals"
echo
echo "the pipeline's stages on the card of ${sizes[-1]}, summed over the three families"
printf '%-6s %14s %10s\n' stage insns syscalls
awk '$1 != "request" { split($1, part, "-"); insns[part[2]] += $2; calls[part[2]] += $3 }
    END { for (s in insns) printf "%-6s %14d %10d\n", s, insns[s], calls[s] }' "$work/run-${sizes[-1]}/steps" | sort
