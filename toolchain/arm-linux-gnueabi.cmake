# Cross build for ARMv5TE, soft-float (Debian's armel: g++-arm-linux-gnueabi,
# libc6-dev-armel-cross; glibc-cross.cmake), the unit tests under qemu-arm on
# an ARM926 core, which has no floating-point unit and no ARMv6 or later
# instruction. The shipped ARMv5TE programs come from release-armv5te.cmake;
# this build is for the tests, which need the C++ library that build lacks.
#
#   cmake -S . -B build/armv5te -DCMAKE_TOOLCHAIN_FILE=toolchain/arm-linux-gnueabi.cmake -DRECORDER_BUILD_DEVICE=OFF
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RECORDER_GNU_TRIPLE arm-linux-gnueabi)
set(RECORDER_QEMU qemu-arm)
set(RECORDER_QEMU_CPU arm926)
set(RECORDER_ARM_CPU_FLAGS "-march=armv5te -mfloat-abi=soft"
    CACHE STRING "Processor flags of the target, for C and C++")
include(${CMAKE_CURRENT_LIST_DIR}/glibc-cross.cmake)
