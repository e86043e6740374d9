# cmake -DBUILD_DIR=... -DSTAGE_DIR=... -DCGI_DIR=... -DPROGRAMS=a;b
#       -DWWW_DIR=... -DPAGE=x;y -P CheckInstall.cmake
#
# Installs the build tree with DESTDIR=STAGE_DIR and prefix /usr, as a
# firmware build would, and fails unless each program landed in the CGI
# folder as an executable file of mode 0755, and each file of the control
# page in the page folder with mode 0644.
file(REMOVE_RECURSE ${STAGE_DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

# check_installed(FOLDER MODE NAME...): each NAME is a file of MODE in FOLDER
# (relative to the prefix /usr, or absolute).
function(check_installed folder mode)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder /usr/${folder})
  endif()
  foreach(name IN LISTS ARGN)
    set(path ${STAGE_DIR}${folder}/${name})
    if(NOT EXISTS ${path})
      file(GLOB_RECURSE found RELATIVE ${STAGE_DIR} ${STAGE_DIR}/*)
      message(FATAL_ERROR "${path} was not installed; installed: ${found}")
    endif()
    execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE actual OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT actual STREQUAL mode)
      message(FATAL_ERROR "${path} has mode ${actual}, not ${mode}")
    endif()
    message(STATUS "${path}: mode ${actual}")
  endforeach()
endfunction()

check_installed(${CGI_DIR} 755 ${PROGRAMS})
check_installed(${WWW_DIR} 644 ${PAGE})
file(REMOVE_RECURSE ${STAGE_DIR})
