# Release build for 64-bit ARM (ARMv8-A), statically linked with musl
# (musl-static.cmake). scripts/release configures it.
#
# Segments are aligned to 64 KiB, so that the program loads on kernels with
# 4 KiB, 16 KiB and 64 KiB pages; with separate code segments off the
# alignment costs no padding in the file, only in the addresses.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RECORDER_GNU_TRIPLE aarch64-linux-gnu)
set(RECORDER_MUSL_TRIPLE aarch64-linux-musl)
set(RECORDER_DEBIAN_ARCH arm64)
set(RECORDER_ARM_CPU_FLAGS "-march=armv8-a"
    CACHE STRING "Processor flags of the target, for C and C++")
set(RECORDER_RELEASE_PAGE_SIZE 65536)
set(RECORDER_RELEASE_LINK_FLAGS
    "-Wl,-z,max-page-size=${RECORDER_RELEASE_PAGE_SIZE} -Wl,-z,noseparate-code")
set(RECORDER_RELEASE_MACHINE AArch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
