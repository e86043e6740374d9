# shellcheck shell=bash
# The ARM builds that the counts measure, sourced by the scripts beside it.

# arm_bench_build LEVEL TARGET...: configures build/arm-bench-LEVEL for the
# device with the toolchain file's processor flags, at -O2 (LEVEL O2,
# RelWithDebInfo) or -Os (LEVEL Os, MinSizeRel), with the benchmarks and
# without tests, and builds the TARGETs. Its output (the static link warns
# about OpenSSL's name lookups) is shown only on failure.
arm_bench_build() {
    local level=$1 dir=build/arm-bench-$1 type
    shift
    type=$([ "$level" = O2 ] && echo RelWithDebInfo || echo MinSizeRel)
    mkdir -p "$dir"
    { cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE="$type" \
        -DBUILD_TESTING=OFF -DRECORDER_BUILD_DEVICE=OFF -DRECORDER_BUILD_BENCH=ON \
        && cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "$@"; } >"$dir/build.log" 2>&1 \
        || { cat "$dir/build.log" >&2; exit 1; }
}
