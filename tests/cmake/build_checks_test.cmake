# cmake -DCHECKS_DIR=<project>/cmake -DWORK_DIR=<scratch> -P build_checks_test.cmake
#
# Runs CheckStaticRelease.cmake, CheckNoCxxLibrary.cmake and
# CheckNoPrintfFamily.cmake on hand-made records: a stand-in readelf prints,
# for each option the checks pass, the file of that name in the case's folder
# (given as the program), so each case states exactly what readelf would say. Every case is run; the test
# fails at the end, listing each case whose verdict was wrong.
foreach(var CHECKS_DIR WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(readelf ${WORK_DIR}/readelf)
file(WRITE ${readelf} "#!/bin/sh\n# readelf OPTION --wide CASE_DIR\ncat \"$3/\${1#--}\"\n")
file(CHMOD ${readelf} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(wrong "")

# expect(case verdict check records... -- args...): writes each record
# (name=text) into the case's folder, runs `check` (StaticRelease or
# NoCxxLibrary) with the args, and notes the case when its verdict differs:
# "pass", or a text the failure message must hold.
function(expect case verdict check)
  set(dir ${WORK_DIR}/${case})
  file(MAKE_DIRECTORY ${dir})
  set(args "")
  set(in_args FALSE)
  foreach(item IN LISTS ARGN)
    if(item STREQUAL "--")
      set(in_args TRUE)
    elseif(in_args)
      list(APPEND args -D${item})
    else()
      string(FIND "${item}" "=" at)
      string(SUBSTRING "${item}" 0 ${at} name)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${item}" ${at} -1 text)
      file(WRITE ${dir}/${name} "${text}\n")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DREADELF=${readelf} -DPROGRAM=${dir} ${args}
      -P ${CHECKS_DIR}/Check${check}.cmake
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(verdict STREQUAL "pass")
    if(NOT status EQUAL 0)
      set(wrong "${wrong}\n  ${case}: failed, expected to pass: ${said}" PARENT_SCOPE)
    endif()
  elseif(status EQUAL 0)
    set(wrong "${wrong}\n  ${case}: passed, expected '${verdict}'" PARENT_SCOPE)
  elseif(NOT said MATCHES "${verdict}")
    set(wrong "${wrong}\n  ${case}: failed otherwise than '${verdict}': ${said}" PARENT_SCOPE)
  endif()
endfunction()

# A static ARMv7 program as release-armv7.cmake makes it, then one fault at a time.
set(exec "file-header=  Type:                              EXEC (Executable file)\n  Machine:                           ARM")
set(loads "program-headers=  LOAD 0x000000 0x00010000 0x00010000 0x09464 0x09464 R E 0x1000\n  LOAD 0x009fc8 0x0001afc8 0x0001afc8 0x001f0 0x0096c RW  0x1000")
set(no_dynamic "dynamic=\nThere is no dynamic section in this file.")
set(v7 "arch-specific=  Tag_CPU_arch: v7\n  Tag_THUMB_ISA_use: Thumb-2\n  Tag_FP_arch: VFPv3-D16\n  Tag_ABI_VFP_args: VFP registers")
set(armv7_args -- MACHINE=ARM CPU_ARCH=v7 FLOAT_ABI=VFP NO_NEON=ON)
expect(armv7 pass StaticRelease "${exec}" "${loads}" "${no_dynamic}" "${v7}" ${armv7_args})
expect(pie "fixed-address" StaticRelease
    "file-header=  Type:                              DYN (Position-Independent Executable file)\n  Machine:                           ARM"
    "${loads}" "${no_dynamic}" "${v7}" ${armv7_args})
expect(interpreter "INTERP segment" StaticRelease "${exec}"
    "program-headers=  INTERP 0x000154 0x00010154 0x00010154 0x00019 0x00019 R   0x1\n  LOAD 0x000000 0x00010000 0x00010000 0x09464 0x09464 R E 0x1000"
    "${no_dynamic}" "${v7}" ${armv7_args})
expect(dynamic_section "has a dynamic section" StaticRelease "${exec}" "${loads}"
    "dynamic=\nDynamic section at offset 0xf14 contains 24 entries:\n 0x00000001 (NEEDED) Shared library: [libc.so.6]"
    "${v7}" ${armv7_args})
expect(other_machine "not built for AArch64" StaticRelease "${exec}" "${loads}" "${no_dynamic}" "${v7}"
    -- MACHINE=AArch64)
expect(newer_arch "tag 'v7', expected 'v5TE'" StaticRelease "${exec}" "${loads}" "${no_dynamic}" "${v7}"
    -- MACHINE=ARM CPU_ARCH=v5TE FLOAT_ABI=soft)
expect(soft_with_vfp_calls "soft-float program with Tag_FP_arch" StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v5TE\n  Tag_FP_arch: VFPv2\n  Tag_ABI_VFP_args: VFP registers"
    -- MACHINE=ARM CPU_ARCH=v5TE FLOAT_ABI=soft)
expect(soft pass StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v5TE\n  Tag_ARM_ISA_use: Yes\n  Tag_THUMB_ISA_use: Thumb-2"
    -- MACHINE=ARM CPU_ARCH=v5TE FLOAT_ABI=soft)
expect(hard_without_vfp_calls "arguments in VFP registers" StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v7\n  Tag_FP_arch: VFPv3-D16" ${armv7_args})
expect(neon "needs Tag_Advanced_SIMD_arch: NEONv1" StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v7\n  Tag_FP_arch: VFPv3-D16\n  Tag_Advanced_SIMD_arch: NEONv1\n  Tag_ABI_VFP_args: VFP registers"
    ${armv7_args})
expect(vfpv4 "floating point VFPv4-D16, beyond" StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v7\n  Tag_FP_arch: VFPv4-D16\n  Tag_ABI_VFP_args: VFP registers"
    ${armv7_args})
expect(vfpv3_d32 "floating point VFPv3, beyond" StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v7\n  Tag_FP_arch: VFPv3\n  Tag_ABI_VFP_args: VFP registers"
    ${armv7_args})
# A device's own core (RECORDER_ARM_CPU_FLAGS): no architecture or NEON expected.
expect(own_core pass StaticRelease "${exec}" "${loads}" "${no_dynamic}"
    "arch-specific=  Tag_CPU_arch: v7\n  Tag_FP_arch: VFPv4\n  Tag_Advanced_SIMD_arch: NEONv1 with Fused-MAC\n  Tag_ABI_VFP_args: VFP registers"
    -- MACHINE=ARM FLOAT_ABI=VFP)

# 64-bit segments and 64 KiB pages: aligned to them, offset and address equal
# modulo them; one page less either way fails.
set(exec64 "file-header=  Type:                              EXEC (Executable file)\n  Machine:                           AArch64")
set(arm64_args -- MACHINE=AArch64 PAGE_SIZE=65536)
expect(arm64 pass StaticRelease "${exec64}" "${no_dynamic}"
    "program-headers=  LOAD 0x000000 0x0000000000400000 0x0000000000400000 0x00f8d0 0x00f8d0 R E 0x10000\n  LOAD 0x00fea8 0x000000000041fea8 0x000000000041fea8 0x00034c 0x000db8 RW  0x10000"
    ${arm64_args})
expect(arm64_small_alignment "cannot be mapped with 65536-byte pages" StaticRelease "${exec64}" "${no_dynamic}"
    "program-headers=  LOAD 0x000000 0x0000000000400000 0x0000000000400000 0x00f8d0 0x00f8d0 R E 0x1000"
    ${arm64_args})
expect(arm64_offset_off_by_a_small_page "segment at 0x000000000047e800" StaticRelease "${exec64}" "${no_dynamic}"
    "program-headers=  LOAD 0x000000 0x0000000000400000 0x0000000000400000 0x07d1ff 0x07d1ff R E 0x10000\n  LOAD 0x07d800 0x000000000047e800 0x000000000047e800 0x005820 0x00ad28 RW  0x10000"
    ${arm64_args})

# Link maps and symbol tables. The map names each archive it loads, a member
# only when one is taken.
set(clean_map "link-map=LOAD /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a\nLOAD /usr/lib/x86_64-linux-gnu/libc.so")
set(c_symbols "syms=    12: 0000000000000000     0 FUNC    WEAK   DEFAULT  UND __cxa_finalize@GLIBC_2.2.5 (2)\n    13: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND msgsnd@GLIBC_2.2.5 (2)")
function(expect_link case verdict map syms)
  expect(${case} ${verdict} NoCxxLibrary "${map}" "${syms}" -- MAP=${WORK_DIR}/${case}/link-map)
  set(wrong "${wrong}" PARENT_SCOPE)
endfunction()
expect_link(no_cxx_code pass "${clean_map}" "${c_symbols}")
expect_link(member_taken "libstdc\\+\\+.a\\(new_handler.o\\)"
    "link-map=Archive member included to satisfy reference by file (symbol)\n\n/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a(new_handler.o)\n                              cgi/libcgi.a(lib_parser.cpp.o) (_ZSt7nothrow)"
    "${c_symbols}")
expect_link(shared_library "shared C\\+\\+ library"
    "link-map=LOAD /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.so" "${c_symbols}")
expect_link(mangled_undefined "undefined: _ZNSt6chrono3_V212steady_clock3nowEv"
    "${clean_map}" "syms=    14: 00000000     0 FUNC    WEAK   DEFAULT  UND _ZNSt6chrono3_V212steady_clock3nowEv")
expect_link(abi_entry_undefined "undefined: __cxa_pure_virtual"
    "${clean_map}" "syms=    15: 00000000     0 FUNC    GLOBAL DEFAULT  UND __cxa_pure_virtual")

# The printf family in a static link's map.
function(expect_printf case verdict map)
  expect(${case} ${verdict} NoPrintfFamily "${map}" -- MAP=${WORK_DIR}/${case}/link-map)
  set(wrong "${wrong}" PARENT_SCOPE)
endfunction()
set(musl_libc "LOAD /build/release/musl/armel/usr/lib/arm-linux-musleabi/libc.a")
expect_printf(no_printf_member pass
    "link-map=Archive member included to satisfy reference by file (symbol)\n\n/m/libc.a(fputs.lo)\n                              cgi/libcgi.a(lib_html.cpp.o) (fputs)\n../runtime/librecorder_format.a(format.cpp.o)\n                              cgi/libcgi.a(lib_card.cpp.o) (recorder::PrintText(_IO_FILE*, char const*, ...))\n${musl_libc}")
foreach(member vfprintf.lo snprintf.lo printf.o vsnprintf.lo)
  expect_printf(printf_member_${member} "libc.a\\(${member}\\)"
      "link-map=Archive member included to satisfy reference by file (symbol)\n\n/m/libc.a(${member})\n                              cgi/libcgi.a(lib_card.cpp.o) (x)\n${musl_libc}")
endforeach()

if(wrong)
  message(FATAL_ERROR "wrong verdicts:${wrong}")
endif()
message(STATUS "every hand-made record judged as expected")
