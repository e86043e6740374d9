# Cross build for 64-bit ARM (Debian's arm64: g++-aarch64-linux-gnu,
# libc6-dev-arm64-cross; glibc-cross.cmake), the unit tests under
# qemu-aarch64 on a Cortex-A53 (ARMv8.0-A). The shipped 64-bit programs come
# from release-arm64.cmake; this build is for the tests, which need the C++
# library that build lacks.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=toolchain/aarch64-linux-gnu.cmake -DRECORDER_BUILD_DEVICE=OFF
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RECORDER_GNU_TRIPLE aarch64-linux-gnu)
set(RECORDER_QEMU qemu-aarch64)
set(RECORDER_QEMU_CPU cortex-a53)
set(RECORDER_ARM_CPU_FLAGS "-march=armv8-a"
    CACHE STRING "Processor flags of the target, for C and C++")
include(${CMAKE_CURRENT_LIST_DIR}/glibc-cross.cmake)
