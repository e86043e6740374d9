# Common part of the dynamic cross builds (arm-linux-gnueabihf.cmake,
# arm-linux-gnueabi.cmake, aarch64-linux-gnu.cmake): Debian's cross compiler
# g++-<RECORDER_GNU_TRIPLE> and its target C library under
# /usr/<RECORDER_GNU_TRIPLE>, the programs and tests linked against glibc.
#
# Set by the including file: CMAKE_SYSTEM_PROCESSOR, RECORDER_GNU_TRIPLE,
# RECORDER_ARM_CPU_FLAGS, RECORDER_QEMU (qemu-arm or qemu-aarch64) and
# RECORDER_QEMU_CPU (the processor qemu emulates; empty: its default).
#
# Test programs run on the build machine through qemu-user (package
# qemu-user), called explicitly as the cross-compiling emulator: nothing is
# registered with the kernel's binfmt_misc, so ctest works the same on
# machines without it.
set(CMAKE_SYSTEM_NAME Linux)

set(RECORDER_GNU_SYSROOT /usr/${RECORDER_GNU_TRIPLE}
    CACHE PATH "Target C library and headers of the cross compiler")

include(${CMAKE_CURRENT_LIST_DIR}/cross-compilers.cmake)
set(CMAKE_C_FLAGS_INIT "${RECORDER_ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${RECORDER_ARM_CPU_FLAGS}")

# Needed for the tests only: a build with -DBUILD_TESTING=OFF goes without.
# (CMake's own compiler checks read this file again, without that setting.)
find_program(RECORDER_QEMU_PROGRAM ${RECORDER_QEMU})
get_property(recorder_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(RECORDER_QEMU_PROGRAM)
  # -L: the target's dynamic loader and shared C library come from the sysroot.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RECORDER_QEMU_PROGRAM} -L ${RECORDER_GNU_SYSROOT})
  if(RECORDER_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${RECORDER_QEMU_CPU})
  endif()
elseif(NOT recorder_in_try_compile AND (NOT DEFINED BUILD_TESTING OR BUILD_TESTING))
  message(FATAL_ERROR
    "No ${RECORDER_QEMU} found to run the tests. Install it (without the binfmt "
    "registration that its recommended package adds) with:\n"
    "  apt-get install --no-install-recommends qemu-user\n"
    "or configure with -DBUILD_TESTING=OFF.")
endif()

set(CMAKE_FIND_ROOT_PATH ${RECORDER_GNU_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
