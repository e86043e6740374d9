# shellcheck shell=bash disable=SC2154 # jobs, need_packages, stage, wanted, build_host: from test.sh
# ARM stage of test.sh (sourced): the device's build, cross-compiled with
# toolchain/arm-linux-gnueabihf.cmake, its tests run under qemu-arm, then the
# end-to-end tests again with the ARM programs as shipped (installed,
# stripped) and the host's sandbox, stand-ins and recorder simulator: the
# recorder messages then cross between a 4-byte long (ARM) and an 8-byte one
# (host).
#
# The emulator is always called explicitly; nothing is registered with the
# kernel. qemu-user is installed without its recommended qemu-user-binfmt,
# which would register ARM programs with binfmt_misc.

need_packages g++ cmake make libgtest-dev libgmock-dev util-linux
need_packages --no-install-recommends g++-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user

arm_emulator="qemu-arm -L /usr/arm-linux-gnueabihf"

# Left out: tests marked qemu-deviates, and the board's tests, once the board
# stage has configured build/arm with them, when that stage runs.
arm_left_out='^qemu-deviates$'
if wanted board; then arm_left_out='^(qemu-deviates|board)$'; fi

stage "ARM build and tests (under $arm_emulator)"
cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake \
    -DRECORDER_WERROR=ON -DRECORDER_BUILD_DEVICE=OFF
cmake --build build/arm -j "$jobs"
# Tests whose subject qemu-user itself gets wrong carry the mark
# qemu-deviates (tests/CMakeLists.txt) and are left out here.
ctest --test-dir build/arm --output-on-failure -j "$jobs" -LE "$arm_left_out"

stage "end-to-end tests: ARM programs as shipped, host sandbox and simulator"
rm -rf build/arm/stage
cmake --install build/arm --prefix build/arm/stage --strip
# The device tools and the tests come from the host build (made here when
# only this stage runs).
build_host
# Left out: the load and soak runs. They send 20 requests at a time, each
# with the device's fixed 100 ms reply window; under emulation each request
# costs tens of times the processor time, so on a small machine replies miss
# the window for reasons of the emulator, not of the programs, and the soak's
# 2,000-recording listings would take most of its time limit. That
# concurrent requests each get their own reply is covered by the other tests.
# Also the browser tests: the demo device they drive runs the host build's
# programs.
RECORDER_PROGRAM_DIR="$PWD/build/arm/stage/bin" RECORDER_EMULATOR="$arm_emulator" \
    ctest --test-dir build/host --output-on-failure -j "$jobs" -LE '^(load|soak|browser)$'
