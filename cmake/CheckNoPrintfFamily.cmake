# cmake -DMAP=<link map> -P CheckNoPrintfFamily.cmake
#
# Fails if a static link took a member of the C library's printf family
# ("libc.a(vfprintf.lo)", "libc.a(snprintf.o)"), as its link map names each
# member it took. The programs format their text with runtime/format.h: one
# call of the family would bring back its core and all it pulls (strerror's
# table, and on 64-bit ARM the software long double routines), a third of a
# release program.
if(NOT MAP)
  message(FATAL_ERROR "MAP is not set")
endif()
file(READ ${MAP} map)
string(REGEX MATCHALL "libc\\.a\\([a-z_]*printf[a-z_0-9]*\\.l?o\\)" members "${map}")
list(REMOVE_DUPLICATES members)
if(members)
  message(FATAL_ERROR "the link took the C library's printf family: ${members}")
endif()
message(STATUS "${MAP}: no member of the printf family taken")
