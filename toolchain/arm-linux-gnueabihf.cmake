# Cross build for the device: 32-bit ARM Linux with hard-float EABI, using
# Debian's cross compiler (package g++-arm-linux-gnueabihf) and its target C
# library under /usr/arm-linux-gnueabihf (glibc-cross.cmake); tests under
# qemu-arm.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RECORDER_GNU_TRIPLE arm-linux-gnueabihf)
set(RECORDER_ARM_TRIPLE ${RECORDER_GNU_TRIPLE})
set(RECORDER_QEMU qemu-arm)

# The device's processor: a Cortex-A7 with NEON and VFPv4, hard-float calls.
# The instruction set stays the compiler's default, Thumb-2. A cache entry,
# read when a build folder is first configured: a build for another core of
# the family sets RECORDER_ARM_CPU_FLAGS then.
set(RECORDER_ARM_CPU_FLAGS "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard"
    CACHE STRING "Processor flags of the target, for C and C++")
include(${CMAKE_CURRENT_LIST_DIR}/glibc-cross.cmake)
