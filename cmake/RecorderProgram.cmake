# recorder_program(target): build settings of a shipped CGI program.
#
# Device images often carry the C library and no libstdc++.so, so a program
# must need nothing else at run time. The program and every library of this
# project that it links are compiled without exceptions and RTTI (nothing
# here throws or asks for a type at run time) and with a section per
# function, so the link keeps only what the program reaches. The few pieces
# of the C++ runtime that remain come from runtime/ and the static
# libstdc++/libgcc archives. Sanitizer builds keep the toolchain's runtime,
# which the sanitizers replace in their own way.
#
# The program is installed to bin/. With BUILD_TESTING (outside sanitizer
# builds), a test checks the linked program: it needs no shared library
# beyond the C library and the dynamic loader, and carries no C++ exception
# machinery and no throwing operator new (runtime/ makes that one abort,
# which would throw away the response printed so far: the programs allocate
# only where a failure is reported, as the card listing does). A release
# build (toolchain/release-*.cmake) links no C++ library at all; its test
# checks instead that the program is static and built for its target, and
# that its link map shows no member of the C library's printf family (the
# programs use runtime/format.h). In every build a test reads the link map:
# no member of libstdc++ was taken.

set(RECORDER_SHIPPED_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)

# Applies the shipped-code compile options to `target` and to every library
# target of this project that it links, directly or through other libraries.
function(_recorder_ship_libraries target)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS libraries interface)
    if(NOT TARGET ${library})
      continue()
    endif()
    get_target_property(imported ${library} IMPORTED)
    get_target_property(type ${library} TYPE)
    get_target_property(done ${library} RECORDER_SHIPPED)
    if(imported OR done OR NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      continue()
    endif()
    set_target_properties(${library} PROPERTIES RECORDER_SHIPPED TRUE)
    target_compile_options(${library} PRIVATE ${RECORDER_SHIPPED_COMPILE_OPTIONS})
    _recorder_ship_libraries(${library})
  endforeach()
endfunction()

function(recorder_program target)
  target_compile_options(${target} PRIVATE ${RECORDER_SHIPPED_COMPILE_OPTIONS})
  # The link map beside the program tells which archive members it took.
  target_link_options(${target} PRIVATE
      -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed
      "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  if(NOT RECORDER_SANITIZE)
    target_link_libraries(${target} PRIVATE recorder_cxx_runtime)
  endif()
  # Libraries may still gain links after this call: walk them once the whole
  # project has been read. (A deferred call expands its arguments only when
  # it runs, hence the EVAL that fixes the target name now.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
      CALL _recorder_ship_libraries [[${target}]])")

  # `cmake --install <build> --prefix <dir> --strip` gives the programs as
  # they ship, side by side in <dir>/bin, or in the folder that
  # RECORDER_CGI_DIR names (cmake/Install.cmake).
  install(TARGETS ${target} RUNTIME DESTINATION ${RECORDER_CGI_DIR} PERMISSIONS ${RECORDER_CGI_PERMISSIONS})

  # Sanitizer builds are not what ships: their runtimes are shared libraries.
  if(NOT BUILD_TESTING OR NOT CMAKE_READELF OR RECORDER_SANITIZE)
    return()
  endif()
  add_test(NAME ProgramLinksNoCxxLibrary.${target}
      COMMAND ${CMAKE_COMMAND}
          -DREADELF=${CMAKE_READELF}
          -DPROGRAM=$<TARGET_FILE:${target}>
          -DMAP=$<TARGET_FILE:${target}>.map
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoCxxLibrary.cmake)
  set_tests_properties(ProgramLinksNoCxxLibrary.${target} PROPERTIES LABELS build)
  # A release build (toolchain/release-*.cmake) states its target.
  if(RECORDER_STATIC_RELEASE)
    add_test(NAME ReleaseProgramIsStaticForItsTarget.${target}
        COMMAND ${CMAKE_COMMAND}
            -DREADELF=${CMAKE_READELF}
            -DPROGRAM=$<TARGET_FILE:${target}>
            -DMACHINE=${RECORDER_RELEASE_MACHINE}
            -DCPU_ARCH=${RECORDER_RELEASE_CPU_ARCH}
            -DFLOAT_ABI=${RECORDER_RELEASE_FLOAT_ABI}
            -DNO_NEON=${RECORDER_RELEASE_NO_NEON}
            -DPAGE_SIZE=${RECORDER_RELEASE_PAGE_SIZE}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckStaticRelease.cmake)
    set_tests_properties(ReleaseProgramIsStaticForItsTarget.${target} PROPERTIES LABELS build)
    add_test(NAME ReleaseProgramTakesNoPrintf.${target}
        COMMAND ${CMAKE_COMMAND} -DMAP=$<TARGET_FILE:${target}>.map
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoPrintfFamily.cmake)
    set_tests_properties(ReleaseProgramTakesNoPrintf.${target} PROPERTIES LABELS build)
  else()
    add_test(NAME ProgramNeedsOnlyCLibrary.${target}
        COMMAND ${CMAKE_COMMAND}
            -DREADELF=${CMAKE_READELF}
            -DPROGRAM=$<TARGET_FILE:${target}>
            "-DFORBIDDEN_SYMBOLS=__cxa_throw;__gxx_personality_v0;_Znwm;_Znwj;_Znam;_Znaj"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckDeployable.cmake)
    set_tests_properties(ProgramNeedsOnlyCLibrary.${target} PROPERTIES LABELS build)
  endif()
endfunction()
