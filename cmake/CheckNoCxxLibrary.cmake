# cmake -DREADELF=<readelf> -DPROGRAM=<file> -DMAP=<link map> -P CheckNoCxxLibrary.cmake
#
# Fails if the link of PROGRAM took any member of the C++ library's archive
# (its link map names each member it took, "libstdc++.a(chrono.o)") or
# linked its shared object, or if PROGRAM leaves a C++ library symbol
# undefined (a mangled name or a C++ ABI entry point, even a weak one, that
# the C library does not define).
# The shipped programs use no compiled part of the C++ library: runtime/ and
# the C library stand in for the little they need.
foreach(var READELF PROGRAM MAP)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(READ ${MAP} map)
string(REGEX MATCHALL "libstdc\\+\\+[^ \n(]*\\.a\\([^)\n]+\\)" members "${map}")
list(REMOVE_DUPLICATES members)
if(members)
  message(FATAL_ERROR "the link took C++ library code: ${members}")
endif()
if(map MATCHES "libstdc\\+\\+\\.so")
  message(FATAL_ERROR "the link used the shared C++ library")
endif()

execute_process(COMMAND ${READELF} --syms --wide ${PROGRAM}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} --syms ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "[ \t]UND[ \t]+(_Z|__cxa_|__gxx_)[^ \t\n]*" undefined "${symbols}")
list(TRANSFORM undefined REPLACE "^[ \t]UND[ \t]+" "")
# The C library's own C++ ABI entries (__cxa_atexit, __cxa_finalize) are fine.
list(FILTER undefined EXCLUDE REGEX "@GLIBC_")
list(REMOVE_DUPLICATES undefined)
if(undefined)
  message(FATAL_ERROR "leaves C++ library symbols undefined: ${undefined}")
endif()
message(STATUS "${PROGRAM}: no C++ library code linked or wanted")
