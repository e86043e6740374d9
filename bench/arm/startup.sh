#!/usr/bin/env bash
# Start-up cost on the devices' processors: guest instructions of a
# refused-key request (the response header and digit 3, nothing behind the
# key check) for cardkeep and linkcycle as the ARM build ships them today
# (dynamic, glibc), for each static release flavour (scripts/release), and
# for the floor, bench/size/floor.c (the header and the digit, nothing else),
# linked as each build's programs are. Prints counts and the ratios to the
# floor of the same C library and linking; never passes or fails.
#
#   bench/arm/startup.sh
#
# Each program runs once per processor, under the counter (counter.sh), in
# the device sandbox with a key file holding another key:
#
#   dynamic  qemu-arm -cpu cortex-a7 (the device's core; loader and glibc
#            from the cross compiler's sysroot)
#   armv5te  qemu-arm -cpu arm926
#   armv7    qemu-arm -cpu cortex-a8
#   arm64    qemu-aarch64 -cpu cortex-a53
#
# The counts cover the whole process: loader, C library start-up and exit.
# Builds: build/arm-bench-O2 (dynamic), build/release/<flavour> and
# build/host (sandbox); floors and counts in build/arm-bench-startup.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
work=$PWD/build/arm-bench-startup
query=key=not-the-key
flavours=(armv5te armv7 arm64)

bench/setup.sh >/dev/null
# shellcheck source=bench/arm/counter.sh
source bench/arm/counter.sh
# shellcheck source=bench/arm/builds.sh
source bench/arm/builds.sh
counter_setup build/arm-bench-counts

echo "-- building: the programs as shipped today, the release programs, the floors, the sandbox" >&2
arm_bench_build O2 cardkeep linkcycle
scripts/release >/dev/null
cmake -S . -B build/host -DRECORDER_WERROR=ON >/dev/null
cmake --build build/host -j "$jobs" --target devbox emulation_standin >/dev/null
devbox=$PWD/build/host/emulation/sandbox/devbox

rm -rf "$work"
mkdir -p "$work/state/tmp" "$work/state/mmc"
# A key file whose first slot holds a key the request does not send.
head -c 804 /dev/zero >"$work/state/tmp/Info.bin"
printf 'the-device-key' | dd of="$work/state/tmp/Info.bin" bs=1 seek=36 conv=notrunc status=none

# floor TOOLCHAIN NAME [cmake option...]: builds floor.c with the toolchain
# file into $work/floor-NAME and strips it.
floor() {
    local toolchain=$1 name=$2
    shift 2
    cmake -S bench/arm/floor -B "$work/floor-$name" -DCMAKE_TOOLCHAIN_FILE="$PWD/toolchain/$toolchain" \
        -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli "$@" >/dev/null
    cmake --build "$work/floor-$name" >/dev/null
}
floor arm-linux-gnueabihf.cmake dynamic -DBUILD_TESTING=OFF
for flavour in "${flavours[@]}"; do
    floor "release-$flavour.cmake" "$flavour"
done

# emulator FLAVOUR: the emulator and processor a build is counted on.
emulator() {
    case $1 in
        dynamic) echo "qemu-arm -cpu cortex-a7 -L /usr/arm-linux-gnueabihf" ;;
        armv5te) echo "qemu-arm -cpu arm926" ;;
        armv7) echo "qemu-arm -cpu cortex-a8" ;;
        arm64) echo "qemu-aarch64 -cpu cortex-a53" ;;
    esac
}

# Run inside the sandbox: one program under the counter, on the emulator and
# processor given (counter_emulator, counter.sh).
cat >"$work/inner.sh" <<'INNER'
#!/bin/bash
set -euo pipefail
counter_sh=$1 counter_dir=$2 emulator=$3 out=$4
shift 4
# shellcheck source=bench/arm/counter.sh
source "$counter_sh"
read -r -a counter_emulator <<<"$emulator"
count_all "$out" "$@"
INNER
chmod +x "$work/inner.sh"

# count BUILD NAME PROGRAM: the refused request's instructions, after
# checking its output; one "BUILD NAME insns" line in $work/counts.
count() {
    local build=$1 name=$2 program=$3 out=$work/$1-$2 digit=3
    [ "$name" != linkcycle ] || digit=
    # The environment a web server gives a CGI program (the variables
    # BusyBox httpd sets for a GET request; bash adds PWD, SHLVL and _), the
    # same for every run: the C library's getenv walks it, so the caller's
    # own would change the counts. A refused request exits with 255 (and
    # linkcycle's with 0): the output is what is checked.
    "$devbox" --state "$work/state" -- env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 \
        SERVER_SOFTWARE=busybox SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET \
        REQUEST_URI="/cgi-bin/$name?$query" SCRIPT_NAME="/cgi-bin/$name" \
        SCRIPT_FILENAME="/www/cgi-bin/$name" QUERY_STRING="$query" REMOTE_ADDR=192.168.1.20 \
        REMOTE_PORT=50312 HTTP_HOST=192.168.1.1 HTTP_USER_AGENT=Mozilla/5.0 "$work/inner.sh" \
        "$PWD/bench/arm/counter.sh" "$counter_dir" "$(emulator "$build")" "$out.count" "$program" \
        >"$out.stdout" || true
    if ! cmp -s "$out.stdout" <(printf 'Content-type: text/html\n\n%s' "$digit"); then
        echo "$build $name answered otherwise than a refused request:" >&2
        cat "$out.stdout" >&2
        exit 1
    fi
    echo "$build $name $(awk '{ print $2 }' "$out.count")" >>"$work/counts"
}

: >"$work/counts"
count dynamic floor "$work/floor-dynamic/floor"
count dynamic cardkeep "$PWD/build/arm-bench-O2/cardkeep/cardkeep"
count dynamic linkcycle "$PWD/build/arm-bench-O2/linkcycle/linkcycle"
for flavour in "${flavours[@]}"; do
    count "$flavour" floor "$work/floor-$flavour/floor"
    count "$flavour" cardkeep "$PWD/build/release/$flavour/bin/cardkeep"
    count "$flavour" linkcycle "$PWD/build/release/$flavour/bin/linkcycle"
done

echo
echo "refused-key request: guest instructions of the whole process, beside the floor of the same build"
printf '%-9s %-30s %10s %10s %10s %8s %8s\n' build "processor" floor cardkeep linkcycle "ck/fl" "lc/fl"
for build in dynamic "${flavours[@]}"; do
    awk -v b="$build" -v cpu="$(emulator "$build" | sed 's/ -L .*//')" '$1 == b { n[$2] = $3 }
        END { printf "%-9s %-30s %10d %10d %10d %8.2f %8.2f\n", b, cpu, n["floor"], n["cardkeep"], n["linkcycle"],
                  n["cardkeep"] / n["floor"], n["linkcycle"] / n["floor"] }' "$work/counts"
done
floor_v7=$(awk '$1 == "armv7" && $2 == "floor" { print $3 }' "$work/counts")
awk -v f="$floor_v7" '$1 == "dynamic" && $2 != "floor" {
        printf "dynamic %s beside the static ARMv7 floor: %.2fx\n", $2, $3 / f }' "$work/counts"
echo "(dynamic: glibc, loader included, floor.c linked dynamically too; release flavours: static musl, floor.c linked as they are)"
