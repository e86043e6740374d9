# GoogleTest for a cross build. The host's GoogleTest libraries are built for
# the build machine and do not link into target programs, so the sources that
# Debian's libgtest-dev ships are built here for the target instead, and
# find_package(GTest) is pointed at them.
set(RECORDER_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${RECORDER_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR
    "No GoogleTest sources in ${RECORDER_GTEST_SOURCE_DIR}. Install them with:\n"
    "  apt-get install libgtest-dev libgmock-dev")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest" FORCE)
# Third-party code: our warning flags (and -Werror) are not its business.
get_directory_property(recorder_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${RECORDER_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${recorder_saved_options}")

# find_package() looks in this directory before anywhere else; the targets
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main exist now.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
  "# GoogleTest is built from source in this build tree.\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
  "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
