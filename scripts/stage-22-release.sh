# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, build_host: from test.sh
# Release stage of test.sh (sourced): the static release programs
# (scripts/release) on the processors of their targets, under qemu-user:
#
#   armv5te   qemu-arm -cpu arm926       ARMv5TE, no floating-point unit
#   armv7     qemu-arm -cpu cortex-a8    ARMv7-A with VFPv3, no VFPv4
#   arm64     qemu-aarch64 -cpu cortex-a53
#
# Each release build's own tests (static, no interpreter, its target's ELF
# machine and ARM attributes, no C++ library and no printf family linked),
# then the host build's end-to-end and HTTP tests against its programs with
# the host's sandbox, stand-ins and recorder simulator. The release builds carry no unit tests
# (their C library is not one GoogleTest and libstdc++ are built for), so the
# unit tests run for ARMv5TE and 64-bit ARM in dynamic glibc cross builds
# (toolchain/arm-linux-gnueabi.cmake, toolchain/aarch64-linux-gnu.cmake)
# under the same emulated processors; ARMv7's run in the arm stage.
#
# The emulator is always called explicitly; nothing is registered with the
# kernel.
#
# Time: about 8.5 minutes on 2 shared cores without a compiler cache, most
# of it the two glibc builds of the tests (2.5 to 3 minutes each); the
# release builds take well under a minute, and the end-to-end and HTTP tests
# about 45 seconds per flavour.

need_packages g++ cmake make libgtest-dev libgmock-dev libssl-dev util-linux curl busybox lighttpd mini-httpd
need_packages --no-install-recommends g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-aarch64-linux-gnu \
    libc6-dev-armel-cross libc6-dev-arm64-cross qemu-user

stage "release programs: static musl builds for ARMv5TE, ARMv7, 64-bit ARM"
scripts/release
build_host

release_emulator() {
    case $1 in
        armv5te) echo "qemu-arm -cpu arm926" ;;
        armv7) echo "qemu-arm -cpu cortex-a8" ;;
        arm64) echo "qemu-aarch64 -cpu cortex-a53" ;;
    esac
}

for flavour in armv5te armv7 arm64; do
    emulator=$(release_emulator "$flavour")
    stage "release $flavour: its checks, then end-to-end and HTTP tests under $emulator"
    ctest --test-dir "build/release/$flavour" --output-on-failure -L '^build$'
    RECORDER_PROGRAM_DIR="$PWD/build/release/$flavour/bin" RECORDER_EMULATOR="$emulator" \
        ctest --test-dir build/host --output-on-failure -j "$jobs" -L '^(e2e|http)$'
done

for target in "armv5te arm-linux-gnueabi" "arm64 aarch64-linux-gnu"; do
    read -r dir triple <<<"$target"
    stage "tests of the $dir build: dynamic glibc, toolchain/$triple.cmake"
    cmake -S . -B "build/$dir" -DCMAKE_TOOLCHAIN_FILE="toolchain/$triple.cmake" \
        -DRECORDER_WERROR=ON -DRECORDER_BUILD_DEVICE=OFF
    cmake --build "build/$dir" -j "$jobs"
    # Tests whose subject qemu-user itself gets wrong are left out, as in the
    # arm stage.
    ctest --test-dir "build/$dir" --output-on-failure -j "$jobs" -LE '^qemu-deviates$'
done
