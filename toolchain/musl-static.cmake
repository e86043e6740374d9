# Common part of the release toolchain files (release-<flavour>.cmake): the
# shipped programs as one statically linked file each, with no interpreter
# and no dynamic section, for a device whatever C library it has or lacks.
#
# Debian's cross g++ for the target (g++-<RECORDER_GNU_TRIPLE>) compiles
# against its own libstdc++ headers and musl's C headers, from Debian's
# musl-dev for RECORDER_DEBIAN_ARCH, unpacked (never installed) into
# RECORDER_MUSL_ROOT by scripts/release. libstdc++'s headers are configured
# for glibc: musl-compat.h, included first in every C++ file, answers what
# they ask of it. The link takes musl's start files and libc.a and GCC's
# libgcc, and no compiled part of the C++ library at all (runtime/ has the
# few pieces the programs need). Only the programs and their checks are
# built: no unit tests, no device tools.
#
# Set by the including file: RECORDER_GNU_TRIPLE, RECORDER_MUSL_TRIPLE,
# RECORDER_DEBIAN_ARCH, RECORDER_ARM_CPU_FLAGS, RECORDER_RELEASE_MACHINE and,
# for 32-bit ARM, RECORDER_RELEASE_CPU_ARCH and RECORDER_RELEASE_FLOAT_ABI;
# optionally RECORDER_RELEASE_LINK_FLAGS, RECORDER_RELEASE_NO_NEON and
# RECORDER_RELEASE_PAGE_SIZE (the largest kernel page the programs must load
# with).
set(CMAKE_SYSTEM_NAME Linux)
set(RECORDER_STATIC_RELEASE ON)

include(${CMAKE_CURRENT_LIST_DIR}/cross-compilers.cmake)

set(RECORDER_MUSL_ROOT ${CMAKE_CURRENT_LIST_DIR}/../build/release/musl/${RECORDER_DEBIAN_ARCH}
    CACHE PATH "Debian's musl-dev for the target, unpacked (scripts/release)")
# CMake's compiler checks read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RECORDER_MUSL_ROOT RECORDER_ARM_CPU_FLAGS)
set(musl_include ${RECORDER_MUSL_ROOT}/usr/include/${RECORDER_MUSL_TRIPLE})
set(musl_lib ${RECORDER_MUSL_ROOT}/usr/lib/${RECORDER_MUSL_TRIPLE})
if(NOT EXISTS ${musl_lib}/libc.a OR NOT EXISTS ${musl_include}/stdio.h)
  message(FATAL_ERROR
    "No musl for ${RECORDER_DEBIAN_ARCH} in ${RECORDER_MUSL_ROOT}: scripts/release "
    "fetches it (as root).")
endif()

# GCC's own pieces: its headers and libgcc beside its start files, and the
# headers of the libstdc++ it was built with.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
    OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_dir ${libgcc} DIRECTORY)
get_filename_component(cxx_include
    ${gcc_dir}/../../../../${RECORDER_GNU_TRIPLE}/include/c++/${gcc_version} REALPATH)
if(NOT EXISTS ${cxx_include}/${RECORDER_GNU_TRIPLE}/bits/c++config.h)
  message(FATAL_ERROR "No libstdc++ headers of ${CMAKE_CXX_COMPILER} in ${cxx_include}")
endif()

set(c_includes "-nostdinc -isystem ${gcc_dir}/include -isystem ${musl_include}")
set(cxx_includes "-nostdinc -isystem ${cxx_include} -isystem ${cxx_include}/${RECORDER_GNU_TRIPLE} \
-isystem ${cxx_include}/backward -isystem ${gcc_dir}/include -isystem ${musl_include} \
-include ${CMAKE_CURRENT_LIST_DIR}/musl-compat.h")
# Built for size (each program must stay within 48 KiB stripped): -Os unless
# the build type is set, and no unwind tables, which nothing here reads (no
# exceptions, no backtraces).
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type")
set(size_flags "-fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_C_FLAGS_INIT "${RECORDER_ARM_CPU_FLAGS} ${size_flags} ${c_includes}")
set(CMAKE_CXX_FLAGS_INIT "${RECORDER_ARM_CPU_FLAGS} ${size_flags} ${cxx_includes}")

# Layout: no RELRO segment (musl's static start-up never write-protects it,
# and its page alignment would only pad the file), no build ID, and the data
# segment right behind the code in the file, with no padding to a page: its
# address moves on by a page of the largest size instead, so that offset and
# address stay equal modulo every page size (which costs no memory).
set(static_layout "-Wl,-z,norelro -Wl,--build-id=none -Wl,-z,common-page-size=16")
# crtbeginT.o: GCC's start file for static programs. libgcc_eh only answers
# the unwinder references of libgcc's own routines, if any.
set(static_start "-static -nostdlib ${static_layout} ${musl_lib}/crt1.o ${musl_lib}/crti.o ${gcc_dir}/crtbeginT.o")
set(static_end "-Wl,--start-group ${libgcc} ${gcc_dir}/libgcc_eh.a ${musl_lib}/libc.a -Wl,--end-group \
${gcc_dir}/crtend.o ${musl_lib}/crtn.o")
foreach(language C CXX)
  set(CMAKE_${language}_LINK_EXECUTABLE
      "<CMAKE_${language}_COMPILER> <FLAGS> <CMAKE_${language}_LINK_FLAGS> <LINK_FLAGS> \
${RECORDER_RELEASE_LINK_FLAGS} ${static_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${static_end}")
endforeach()

# The programs run under qemu-user (package qemu-user) in the test stage, not
# in this build, which has no test program to run.
set(CMAKE_FIND_ROOT_PATH ${RECORDER_MUSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
