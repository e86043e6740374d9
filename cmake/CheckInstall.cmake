# cmake -DBUILD_DIR=... -DSTAGE_DIR=... -DCGI_DIR=... -DPROGRAMS=a;b -P CheckInstall.cmake
#
# Installs the build tree with DESTDIR=STAGE_DIR and prefix /usr, as a
# firmware build would, and fails unless each program landed in the CGI
# folder as an executable file of mode 0755.
file(REMOVE_RECURSE ${STAGE_DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

if(IS_ABSOLUTE "${CGI_DIR}")
  set(folder ${STAGE_DIR}${CGI_DIR})
else()
  set(folder ${STAGE_DIR}/usr/${CGI_DIR})
endif()
foreach(program IN LISTS PROGRAMS)
  set(path ${folder}/${program})
  if(NOT EXISTS ${path})
    file(GLOB_RECURSE found RELATIVE ${STAGE_DIR} ${STAGE_DIR}/*)
    message(FATAL_ERROR "${path} was not installed; installed: ${found}")
  endif()
  execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL "755")
    message(FATAL_ERROR "${path} has mode ${mode}, not 755")
  endif()
  message(STATUS "${path}: mode ${mode}")
endforeach()
file(REMOVE_RECURSE ${STAGE_DIR})
