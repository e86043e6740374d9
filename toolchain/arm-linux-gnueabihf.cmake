# Cross build for the device: 32-bit ARM Linux with hard-float EABI, using
# Debian's cross compiler (package g++-arm-linux-gnueabihf) and its target C
# library under /usr/arm-linux-gnueabihf.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabihf.cmake
#
# Test programs run on the build machine through qemu-arm (package qemu-user),
# called explicitly as the cross-compiling emulator: nothing is registered with
# the kernel's binfmt_misc, so ctest works the same on machines without it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RECORDER_ARM_TRIPLE arm-linux-gnueabihf)
set(RECORDER_ARM_SYSROOT /usr/${RECORDER_ARM_TRIPLE}
    CACHE PATH "Target C library and headers of the cross compiler")

find_program(RECORDER_ARM_CXX ${RECORDER_ARM_TRIPLE}-g++)
find_program(RECORDER_ARM_CC ${RECORDER_ARM_TRIPLE}-gcc)
if(NOT RECORDER_ARM_CXX OR NOT RECORDER_ARM_CC)
  message(FATAL_ERROR
    "No ${RECORDER_ARM_TRIPLE} cross compiler found. Install it with:\n"
    "  apt-get install g++-${RECORDER_ARM_TRIPLE}")
endif()
set(CMAKE_C_COMPILER ${RECORDER_ARM_CC})
set(CMAKE_CXX_COMPILER ${RECORDER_ARM_CXX})

# The device's processor: a Cortex-A7 with NEON and VFPv4, hard-float calls.
# The instruction set stays the compiler's default, Thumb-2. A cache entry,
# read when a build folder is first configured: a build for another core of
# the family sets RECORDER_ARM_CPU_FLAGS then.
set(RECORDER_ARM_CPU_FLAGS "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard"
    CACHE STRING "Processor flags of the target, for C and C++")
set(CMAKE_C_FLAGS_INIT "${RECORDER_ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${RECORDER_ARM_CPU_FLAGS}")

# Needed for the tests only: a build with -DBUILD_TESTING=OFF goes without.
# (CMake's own compiler checks read this file again, without that setting.)
find_program(RECORDER_QEMU_ARM qemu-arm)
get_property(recorder_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(RECORDER_QEMU_ARM)
  # -L: the target's dynamic loader and shared C library come from the sysroot.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RECORDER_QEMU_ARM} -L ${RECORDER_ARM_SYSROOT})
elseif(NOT recorder_in_try_compile AND (NOT DEFINED BUILD_TESTING OR BUILD_TESTING))
  message(FATAL_ERROR
    "No qemu-arm found to run the ARM tests. Install it (without the binfmt "
    "registration that its recommended package adds) with:\n"
    "  apt-get install --no-install-recommends qemu-user\n"
    "or configure with -DBUILD_TESTING=OFF.")
endif()

set(CMAKE_FIND_ROOT_PATH ${RECORDER_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
