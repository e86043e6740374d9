# Release build for every ARMv7-A core: hard-float calls, Thumb-2 code, the
# VFPv3-D16 floating point that every ARMv7 core with an FPU has (no NEON, no
# VFPv4), statically linked with musl (musl-static.cmake). scripts/release
# configures it. A device that wants its own core's flags sets
# RECORDER_ARM_CPU_FLAGS (for a Cortex-A7: -mcpu=cortex-a7 -mfpu=neon-vfpv4
# -mfloat-abi=hard); the attribute test then expects the baseline no more.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RECORDER_GNU_TRIPLE arm-linux-gnueabihf)
set(RECORDER_MUSL_TRIPLE arm-linux-musleabihf)
set(RECORDER_DEBIAN_ARCH armhf)
set(recorder_baseline_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(RECORDER_ARM_CPU_FLAGS "${recorder_baseline_flags}"
    CACHE STRING "Processor flags of the target, for C and C++")
set(RECORDER_RELEASE_MACHINE ARM)
set(RECORDER_RELEASE_FLOAT_ABI VFP)
if(RECORDER_ARM_CPU_FLAGS STREQUAL recorder_baseline_flags)
  set(RECORDER_RELEASE_CPU_ARCH v7)
  set(RECORDER_RELEASE_NO_NEON ON)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
