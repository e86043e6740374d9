# cmake -DREADELF=<readelf> -DPROGRAM=<file> -DMACHINE=ARM|AArch64
#       [-DCPU_ARCH=v5TE|v7] [-DFLOAT_ABI=soft|VFP] [-DNO_NEON=ON] [-DPAGE_SIZE=bytes]
#       -P CheckStaticRelease.cmake
#
# Fails unless PROGRAM is one statically linked executable for its target:
# no interpreter, no dynamic section, the ELF machine MACHINE and, for
# 32-bit ARM, the ARM attributes the target allows: the architecture tag
# CPU_ARCH; with FLOAT_ABI soft no floating-point unit and no argument
# passing in its registers, with VFP arguments in VFP registers; with NO_NEON
# neither NEON nor a floating-point unit beyond VFPv3-D16 (so no VFPv4).
# With PAGE_SIZE, each loadable segment can be mapped by a kernel with pages
# of that size: aligned to it at least, its file offset and address equal
# modulo it.
foreach(var READELF PROGRAM MACHINE)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(read_elf option out)
  execute_process(COMMAND ${READELF} ${option} --wide ${PROGRAM}
      OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} ${option} ${PROGRAM} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_elf(--file-header header)
if(NOT header MATCHES "(^|\n) *Type: +EXEC ")
  message(FATAL_ERROR "not a fixed-address executable:\n${header}")
endif()
if(NOT header MATCHES "(^|\n) *Machine: +${MACHINE}(\n|$)")
  message(FATAL_ERROR "not built for ${MACHINE}:\n${header}")
endif()

read_elf(--program-headers segments)
if(segments MATCHES "[ \t](INTERP|DYNAMIC)[ \t]")
  message(FATAL_ERROR "asks for a dynamic loader (${CMAKE_MATCH_1} segment):\n${segments}")
endif()
if(PAGE_SIZE)
  string(REGEX MATCHALL "(^|\n) *LOAD +[^\n]+" loads "${segments}")
  foreach(load IN LISTS loads)
    string(REGEX REPLACE "^\n? *LOAD +" "" load "${load}")
    string(REGEX REPLACE " +" ";" fields "${load}")
    list(GET fields 0 offset)
    list(GET fields 1 address)
    list(GET fields -1 align)
    math(EXPR misfit "(${offset} - ${address}) % ${PAGE_SIZE}")
    if(align LESS PAGE_SIZE OR NOT misfit EQUAL 0)
      message(FATAL_ERROR "segment at ${address} cannot be mapped with ${PAGE_SIZE}-byte pages:\n${segments}")
    endif()
  endforeach()
endif()
read_elf(--dynamic dynamic)
if(NOT dynamic MATCHES "no dynamic section")
  message(FATAL_ERROR "has a dynamic section:\n${dynamic}")
endif()

if(MACHINE STREQUAL "ARM")
  read_elf(--arch-specific attributes)
  # No CPU_ARCH: a build for a device's own core (RECORDER_ARM_CPU_FLAGS).
  if(CPU_ARCH AND (NOT attributes MATCHES "(^|\n) *Tag_CPU_arch: ([^\n]+)"
      OR NOT CMAKE_MATCH_2 STREQUAL CPU_ARCH))
    message(FATAL_ERROR "architecture tag '${CMAKE_MATCH_2}', expected '${CPU_ARCH}':\n${attributes}")
  endif()
  if(FLOAT_ABI STREQUAL "soft")
    if(attributes MATCHES "Tag_(FP_arch|ABI_VFP_args|Advanced_SIMD_arch)[^\n]*")
      message(FATAL_ERROR "soft-float program with ${CMAKE_MATCH_0}")
    endif()
  elseif(FLOAT_ABI STREQUAL "VFP")
    if(NOT attributes MATCHES "(^|\n) *Tag_ABI_VFP_args: VFP registers")
      message(FATAL_ERROR "does not pass arguments in VFP registers:\n${attributes}")
    endif()
  else()
    message(FATAL_ERROR "FLOAT_ABI must be soft or VFP for ARM")
  endif()
  if(NO_NEON)
    if(attributes MATCHES "Tag_Advanced_SIMD_arch[^\n]*")
      message(FATAL_ERROR "needs ${CMAKE_MATCH_0}")
    endif()
    if(attributes MATCHES "(^|\n) *Tag_FP_arch: ([^\n]+)")
      set(fp_arch "${CMAKE_MATCH_2}")
      if(NOT fp_arch MATCHES "^(VFPv1|VFPv2|VFPv3-D16)$")
        message(FATAL_ERROR "needs floating point ${fp_arch}, beyond VFPv3-D16")
      endif()
    endif()
  endif()
endif()
message(STATUS "${PROGRAM}: static ${MACHINE} ${CPU_ARCH} ${FLOAT_ABI}")
