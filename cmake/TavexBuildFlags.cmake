# Debian's build flags, as dpkg-buildflags gives them with every hardening
# feature (DEB_BUILD_MAINT_OPTIONS=hardening=+all): the stack protector,
# _FORTIFY_SOURCE, format checks, and full RELRO with BIND_NOW, since the
# program listens on the network (PIE is the compiler's default here, and
# CMAKE_POSITION_INDEPENDENT_CODE's). The whole build takes them, the tests
# too, so that the suite runs what the package ships. The optimisation and
# debug info stay the build type's and the source path maps ours (they are
# set in CMakeLists.txt): those of dpkg-buildflags are left out.
# TAVEX_HARDENING=OFF builds without them; sanitizer builds, which check
# memory their own way, never take them. A cross build asks for the board's
# flags (DEB_HOST_ARCH).

find_program(TAVEX_DPKG_BUILDFLAGS dpkg-buildflags)
# Empty: decided at each configure, so that a tree configured before
# dpkg-dev was installed takes the flags once it is.
set(TAVEX_HARDENING "" CACHE STRING
  "Debian's hardening flags (dpkg-buildflags, hardening=+all): ON, OFF, or empty for ON where dpkg-buildflags is, sanitizers aside")
set(tavex_hardening "${TAVEX_HARDENING}")
if(tavex_hardening STREQUAL "")
  set(tavex_hardening OFF)
  if(TAVEX_DPKG_BUILDFLAGS AND TAVEX_SANITIZE STREQUAL "")
    set(tavex_hardening ON)
  endif()
endif()

if(tavex_hardening)
  if(NOT TAVEX_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "TAVEX_HARDENING needs dpkg-buildflags (package dpkg-dev)")
  endif()
  if(NOT TAVEX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TAVEX_HARDENING and TAVEX_SANITIZE do not go together")
  endif()
  set(tavex_flags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    find_program(TAVEX_DPKG_ARCHITECTURE dpkg-architecture)
    if(TAVEX_DPKG_ARCHITECTURE)
      execute_process(COMMAND ${TAVEX_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(host_arch)
        list(APPEND tavex_flags_env DEB_HOST_ARCH=${host_arch})
      endif()
    endif()
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${tavex_flags_env} ${TAVEX_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "TavexBuildFlags: dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${text}")
    set(tavex_${kind} "")
    foreach(flag ${flags})
      if(NOT flag MATCHES "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|fmacro-prefix-map=)")
        list(APPEND tavex_${kind} ${flag})
      endif()
    endforeach()
  endforeach()
  foreach(flag ${tavex_CPPFLAGS})
    # _FORTIFY_SOURCE needs the optimiser: a Debug build would warn in every file.
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  foreach(flag ${tavex_CFLAGS})
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
  endforeach()
  foreach(flag ${tavex_CXXFLAGS})
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endforeach()
  add_link_options(${tavex_LDFLAGS})
  message(STATUS "Hardening flags (dpkg-buildflags): ${tavex_CPPFLAGS} ${tavex_CXXFLAGS} ${tavex_LDFLAGS}")
endif()
