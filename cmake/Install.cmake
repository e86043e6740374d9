# Install layout of a firmware build.
#
#   cmake -S . -B build/fw -DCMAKE_TOOLCHAIN_FILE=... -DRECORDER_CGI_DIR=www/cgi-bin
#   cmake --build build/fw
#   DESTDIR=$TARGET_DIR cmake --install build/fw --prefix /usr --strip
#
# puts cardkeep and linkcycle, mode 0755, into $TARGET_DIR/usr/www/cgi-bin,
# and the control page (web/, mode 0644) into $TARGET_DIR/usr/www, where the
# web server serves pages beside its cgi-bin. An absolute RECORDER_CGI_DIR
# (/www/cgi-bin) ignores the prefix; DESTDIR applies either way.
# recorder_program() installs each program there.
set(RECORDER_CGI_DIR bin CACHE STRING
    "Folder the CGI programs are installed to: relative to the install prefix, or absolute")
set(RECORDER_WWW_DIR "" CACHE STRING
    "Folder the control page is installed to; empty: the folder holding RECORDER_CGI_DIR when that is a cgi-bin, else www")
set(RECORDER_CGI_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Worked out at every configure run, so that a changed RECORDER_CGI_DIR moves
# the page along with the programs.
set(recorder_www_dir "${RECORDER_WWW_DIR}")
if(recorder_www_dir STREQUAL "")
  get_filename_component(cgi_folder_name "${RECORDER_CGI_DIR}" NAME)
  get_filename_component(recorder_www_dir "${RECORDER_CGI_DIR}" DIRECTORY)
  if(NOT cgi_folder_name STREQUAL "cgi-bin")
    set(recorder_www_dir www)
  elseif(recorder_www_dir STREQUAL "")
    set(recorder_www_dir .)
  endif()
endif()
set(RECORDER_WEB_PAGE index.html page.css page.js)
list(TRANSFORM RECORDER_WEB_PAGE PREPEND ${PROJECT_SOURCE_DIR}/web/ OUTPUT_VARIABLE web_page_files)
install(FILES ${web_page_files} DESTINATION ${recorder_www_dir}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(BUILD_TESTING)
  add_test(NAME InstallPutsProgramsIntoCgiDirAndPageBeside
      COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DSTAGE_DIR=${CMAKE_BINARY_DIR}/install-check
          -DCGI_DIR=${RECORDER_CGI_DIR}
          "-DPROGRAMS=cardkeep;linkcycle"
          -DWWW_DIR=${recorder_www_dir}
          "-DPAGE=${RECORDER_WEB_PAGE}"
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
  set_tests_properties(InstallPutsProgramsIntoCgiDirAndPageBeside PROPERTIES LABELS build)
endif()
