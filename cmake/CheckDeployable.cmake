# cmake -DREADELF=<readelf> -DPROGRAM=<file> [-DFORBIDDEN_SYMBOLS=a;b] -P CheckDeployable.cmake
#
# Fails unless PROGRAM needs no shared library beyond the C library and the
# dynamic loader, and defines none of FORBIDDEN_SYMBOLS.
foreach(var READELF PROGRAM)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} --dynamic --wide ${PROGRAM}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} --dynamic ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_lines "${dynamic}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${line}")
  list(APPEND needed ${library})
endforeach()
message(STATUS "${PROGRAM} needs: ${needed}")
if(NOT needed MATCHES "(^|;)libc\\.so\\.6(;|$)")
  message(FATAL_ERROR "expected a dynamically linked program that needs libc.so.6")
endif()
foreach(library IN LISTS needed)
  if(NOT library MATCHES "^(libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "needs ${library}, which a device image may not carry")
  endif()
endforeach()

if(FORBIDDEN_SYMBOLS)
  execute_process(COMMAND ${READELF} --syms --wide ${PROGRAM}
      OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} --syms ${PROGRAM} failed")
  endif()
  foreach(symbol IN LISTS FORBIDDEN_SYMBOLS)
    if(symbols MATCHES "[ \t]${symbol}(@[^\n]*)?\n")
      message(FATAL_ERROR "carries ${symbol}, which a shipped program must not link")
    endif()
  endforeach()
endif()
