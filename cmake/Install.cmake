# Install layout of a firmware build.
#
#   cmake -S . -B build/fw -DCMAKE_TOOLCHAIN_FILE=... -DRECORDER_CGI_DIR=www/cgi-bin
#   cmake --build build/fw
#   DESTDIR=$TARGET_DIR cmake --install build/fw --prefix /usr --strip
#
# puts cardkeep and linkcycle, mode 0755, into $TARGET_DIR/usr/www/cgi-bin.
# An absolute RECORDER_CGI_DIR (/www/cgi-bin) ignores the prefix; DESTDIR
# applies either way. recorder_program() installs each program there.
set(RECORDER_CGI_DIR bin CACHE STRING
    "Folder the CGI programs are installed to: relative to the install prefix, or absolute")
set(RECORDER_CGI_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(BUILD_TESTING)
  add_test(NAME InstallPutsProgramsIntoCgiDir
      COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DSTAGE_DIR=${CMAKE_BINARY_DIR}/install-check
          -DCGI_DIR=${RECORDER_CGI_DIR}
          "-DPROGRAMS=cardkeep;linkcycle"
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
endif()
