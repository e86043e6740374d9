# Release build for every 32-bit ARM Linux with the EABI, ARMv5TE to ARMv8:
# soft-float calls, statically linked with musl (musl-static.cmake).
# scripts/release configures it. The programs' own code is Thumb-1, about a
# third smaller than ARM code; musl's is ARM code, and ARMv5TE interworks.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RECORDER_GNU_TRIPLE arm-linux-gnueabi)
set(RECORDER_MUSL_TRIPLE arm-linux-musleabi)
set(RECORDER_DEBIAN_ARCH armel)
set(RECORDER_ARM_CPU_FLAGS "-march=armv5te -mthumb -mfloat-abi=soft"
    CACHE STRING "Processor flags of the target, for C and C++")
# What the programs' ELF header and attributes must say (checked by a test).
set(RECORDER_RELEASE_MACHINE ARM)
set(RECORDER_RELEASE_CPU_ARCH v5TE)
set(RECORDER_RELEASE_FLOAT_ABI soft)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
