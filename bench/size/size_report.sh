#!/usr/bin/env bash
# Size and footprint of the shipped programs, each figure beside the floor's:
# floor.c, a minimal C program that prints the response header and a digit,
# built and measured here in the same run.
#
#   bench/size/size_report.sh [hyperfine runs, default 300]
#
# - stripped sizes of the ARM programs as shipped (dynamic, C library only)
#   and fully static, and the shared libraries they need;
# - peak RSS (VmHWM at exit, through peak_rss.c) of a listing request over
#   1,000 recordings, natively (host build) and under qemu-arm (ARM build),
#   with the recorder-service simulator playing the recorder, inside the
#   device sandbox; median of 11 runs, with the private (anonymous) part;
# - time per request on the refused-key path (no recorder pause) with
#   hyperfine, natively and under qemu-arm.
# Then the ratios to the floor against the targets: 48 KiB stripped per ARM
# program, peak RSS <= 1.25x and refused-key time <= 1.15x the floor's. A
# missed target is marked, not fatal: this is a report.
#
# Builds: build/arm (ARM, configured as test.sh does) and build/armhost (host:
# native programs, sandbox, simulator); scratch files in build/arm/size-bench.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-300}
rss_runs=11
jobs=$(nproc 2>/dev/null || echo 2)
arm_emulator=(qemu-arm -L /usr/arm-linux-gnueabihf)
here=$PWD/bench/size
work=$PWD/build/arm/size-bench
files=1000
key=size-bench-key

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
need_packages g++ cmake make libgtest-dev libc6-dev hyperfine
need_packages --no-install-recommends g++-arm-linux-gnueabihf qemu-user

# ---- builds -------------------------------------------------------------------
echo "-- building: ARM as shipped, ARM fully static, host" >&2
cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake \
    -DRECORDER_WERROR=ON -DRECORDER_BUILD_DEVICE=OFF >/dev/null
cmake --build build/arm -j "$jobs" --target cardkeep linkcycle >/dev/null
rm -rf build/arm/stage "$work"
mkdir -p "$work"
cmake --install build/arm --prefix build/arm/stage --strip >/dev/null

cmake -S . -B "$work/arm-static" -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake \
    -DBUILD_TESTING=OFF -DRECORDER_BUILD_DEVICE=OFF -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$work/arm-static" -j "$jobs" --target cardkeep linkcycle >/dev/null
cmake --install "$work/arm-static" --prefix "$work/arm-static/stage" --strip >/dev/null

cmake -S . -B build/armhost -DRECORDER_WERROR=ON >/dev/null
cmake --build build/armhost -j "$jobs" --target cardkeep linkcycle devbox emulation_standin recorder_sim >/dev/null
rm -rf build/armhost/stage
cmake --install build/armhost --prefix build/armhost/stage --strip >/dev/null

arm-linux-gnueabihf-gcc -O2 -s "$here/floor.c" -o "$work/floor.arm"
arm-linux-gnueabihf-gcc -O2 -s -static "$here/floor.c" -o "$work/floor.arm-static"
gcc -O2 -s "$here/floor.c" -o "$work/floor.host"
# Static, so that it maps no C library pages of its own.
gcc -O2 -Wall -Wextra -static "$here/peak_rss.c" -o "$work/peak_rss"

arm=$PWD/build/arm/stage/bin
arm_static=$work/arm-static/stage/bin
host=$PWD/build/armhost/stage/bin
devbox=$PWD/build/armhost/emulation/sandbox/devbox
recorder_sim=$PWD/build/armhost/emulation/recorder_sim/recorder_sim

# ---- helpers ------------------------------------------------------------------
size_of() { stat -c %s "$1"; }
kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# verdict VALUE LIMIT: "ok" when VALUE <= LIMIT.
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "ok" : "MISSED") }'; }
needed() {
    arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -
}

# The device's state in the sandbox: the key file and 1,000 recordings.
state=$work/state
mkdir -p "$state/tmp" "$state/mmc"
head -c 804 /dev/zero >"$state/tmp/Info.bin"
printf '%s' "$key" | dd of="$state/tmp/Info.bin" bs=1 seek=36 conv=notrunc status=none
for i in $(seq -w 1 "$files"); do
    : >"$state/mmc/rec_20260101_$i.mp4"
done

# Runs a command in the device sandbox, the simulator playing the recorder on
# the card.
in_sandbox() {
    "$devbox" --state "$state" \
        --service "$recorder_sim --mode device --log \"\$EMULATION_STATE/requests.log\" --ready \"\$DEVBOX_READY\"" \
        -- "$@"
}

# Inside the sandbox: runs COMMAND rss_runs times with QUERY_STRING, keeping
# the last standard output in NAME.stdout and one "hwm anon file" line per
# run in NAME.rss.
cat >"$work/rss_runs.sh" <<EOF
#!/bin/bash
set -eu
query=\$1 name=\$2
shift 2
: >"\$name.rss"
for i in \$(seq $rss_runs); do
    QUERY_STRING=\$query "$work/peak_rss" "\$name.one" "\$@" >"\$name.stdout" || true
    cat "\$name.one" >>"\$name.rss"
done
EOF
chmod +x "$work/rss_runs.sh"
# median NAME COLUMN
median() { sort -n -k "$2,$2" "$work/$1.rss" | awk -v c="$2" -v n="$rss_runs" 'NR == int((n + 1) / 2) { print $c }'; }

# ---- sizes ----------------------------------------------------------------------
printf '\n%-36s %12s %12s %12s\n' "stripped size (ARM)" cardkeep linkcycle floor
printf '%-36s %12s %12s %12s\n' "as shipped (dynamic, C library)" \
    "$(kib "$(size_of "$arm/cardkeep")")" "$(kib "$(size_of "$arm/linkcycle")")" "$(kib "$(size_of "$work/floor.arm")")"
printf '%-36s %12s %12s %12s\n' "fully static" \
    "$(kib "$(size_of "$arm_static/cardkeep")")" "$(kib "$(size_of "$arm_static/linkcycle")")" \
    "$(kib "$(size_of "$work/floor.arm-static")")"
printf '%-36s %s\n' "shared libraries needed, cardkeep" "$(needed "$arm/cardkeep")"
printf '%-36s %s\n' "shared libraries needed, linkcycle" "$(needed "$arm/linkcycle")"
printf '%-36s %s\n' "shared libraries needed, floor" "$(needed "$work/floor.arm")"
for p in cardkeep linkcycle; do
    s=$(size_of "$arm/$p")
    printf '%-36s %s (%s)\n' "$p as shipped <= 48 KiB" "$(verdict "$s" 49152)" \
        "$(awk -v s="$s" 'BEGIN { printf "%.0f%% of it", 100 * s / 49152 }')"
done

# ---- peak RSS -------------------------------------------------------------------
listing="key=$key&get_filelist=true"
in_sandbox "$work/rss_runs.sh" "$listing" "$work/native" "$host/cardkeep"
in_sandbox "$work/rss_runs.sh" "$listing" "$work/native-floor" "$work/floor.host"
in_sandbox "$work/rss_runs.sh" "$listing" "$work/arm" "${arm_emulator[@]}" "$arm/cardkeep"
in_sandbox "$work/rss_runs.sh" "$listing" "$work/arm-floor" "${arm_emulator[@]}" "$work/floor.arm"
for name in native arm; do
    if [ "$(tail -c 1 "$work/$name.stdout")" != 0 ]; then
        echo "the $name listing did not succeed; its output ends:" >&2
        tail -c 300 "$work/$name.stdout" >&2
        exit 1
    fi
done
listed=$(grep -c '^rec_.*,[0-9]*$' "$work/native.stdout" || true)
cmp -s "$work/native.stdout" "$work/arm.stdout" || echo "note: the ARM listing differs from the native one" >&2

printf '\n%-36s %12s %12s %8s %s\n' "peak RSS, listing of $listed files" cardkeep floor ratio "<= 1.25"
for name in native arm; do
    label=$([ $name = native ] && echo "native (host build)" || echo "under qemu-arm (ARM build)")
    a=$(median $name 1) b=$(median $name-floor 1)
    printf '%-36s %8s KiB %8s KiB %8s %s\n' "$label" "$a" "$b" "$(ratio "$a" "$b")" "$(verdict "$(ratio "$a" "$b")" 1.25)"
    printf '%-36s %8s KiB %8s KiB\n' "  of it private (anonymous)" "$(median $name 2)" "$(median $name-floor 2)"
done

# ---- time per refused request ---------------------------------------------------
# hyperfine runs inside the sandbox, so the program reads the sandbox's key
# file; the exit status 255 of a refusal is expected (-i).
time_pair() {
    local name=$1 program=$2 floor=$3 prefix=${4:-}
    QUERY_STRING="key=not-$key" in_sandbox hyperfine -N -i --style none --warmup 50 --runs "$runs" \
        --export-csv "$work/$name.csv" -n cardkeep "$prefix$program" -n floor "$prefix$floor" >/dev/null 2>&1
    # CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
    # The median is the figure; the ratio of the minima, less disturbed by
    # other load on the machine, follows in brackets.
    awk -F, 'NR > 1 { median[$1] = $4; min[$1] = $7 }
        END { printf "%9.0f us %9.0f us %8.2f (min %.2f)", median["cardkeep"] * 1e6, median["floor"] * 1e6,
                     median["cardkeep"] / median["floor"], min["cardkeep"] / min["floor"] }' "$work/$name.csv"
}
for program in "$host/cardkeep" "${arm_emulator[*]} $arm/cardkeep"; do
    # shellcheck disable=SC2086 # the emulator prefix splits into words
    answer=$(QUERY_STRING="key=not-$key" in_sandbox $program || true)
    if [ "${answer: -1}" != 3 ]; then
        echo "expected a refusal (digit 3) from $program, got: $answer" >&2
        exit 1
    fi
done
printf '\n%-36s %12s %12s %8s %s\n' "time per refused-key request" cardkeep floor ratio "<= 1.15 (median of $runs runs)"
t=$(time_pair native "$host/cardkeep" "$work/floor.host")
r=${t% (*}
printf '%-36s %s %s\n' "native (host build)" "$t" "$(verdict "${r##* }" 1.15)"
t=$(time_pair arm "$arm/cardkeep" "$work/floor.arm" "${arm_emulator[*]} ")
r=${t% (*}
printf '%-36s %s %s\n' "under qemu-arm (ARM build)" "$t" "$(verdict "${r##* }" 1.15)"
