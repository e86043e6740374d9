# Included by the cross toolchain files: Debian's cross compilers for
# RECORDER_GNU_TRIPLE (package g++-<triple>) as the C and C++ compilers.
find_program(RECORDER_CROSS_CXX ${RECORDER_GNU_TRIPLE}-g++)
find_program(RECORDER_CROSS_CC ${RECORDER_GNU_TRIPLE}-gcc)
if(NOT RECORDER_CROSS_CXX OR NOT RECORDER_CROSS_CC)
  message(FATAL_ERROR
    "No ${RECORDER_GNU_TRIPLE} cross compiler found. Install it with:\n"
    "  apt-get install g++-${RECORDER_GNU_TRIPLE}")
endif()
set(CMAKE_C_COMPILER ${RECORDER_CROSS_CC})
set(CMAKE_CXX_COMPILER ${RECORDER_CROSS_CXX})
