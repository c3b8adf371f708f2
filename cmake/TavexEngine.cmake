# The script engine, built from the amalgamated source that Debian's
# duktape-dev ships. The shared library lacks the execution time-out check;
# with the interrupt counter and that check on, a kill request ends a task
# at its next interrupt whatever the script catches. The shipped files are
# copied into the build tree and every tavex file compiles against these
# generated headers, never /usr/include's.
set(TAVEX_DUKTAPE_SOURCE_DIR /usr/share/duktape CACHE PATH "Amalgamated engine source shipped by duktape-dev")
foreach(f duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${TAVEX_DUKTAPE_SOURCE_DIR}/${f})
    message(FATAL_ERROR "${TAVEX_DUKTAPE_SOURCE_DIR}/${f} missing: install duktape-dev")
  endif()
endforeach()

# tavex_engine(<target> <folder> CHECK|NOCHECK): a static engine library
# whose headers live in <folder>.
function(tavex_engine target dir mode)
  set(src ${TAVEX_DUKTAPE_SOURCE_DIR})
  configure_file(${src}/duktape.c ${dir}/duktape.c COPYONLY)
  configure_file(${src}/duktape.h ${dir}/duktape.h COPYONLY)
  file(READ ${src}/duk_config.h config)
  if(mode STREQUAL "CHECK")
    set(guard_end "#endif  /* DUK_CONFIG_H_INCLUDED */")
    string(FIND "${config}" "${guard_end}" at REVERSE)
    if(at LESS 0)
      message(FATAL_ERROR "${src}/duk_config.h: include guard end not found")
    endif()
    string(SUBSTRING "${config}" 0 ${at} head)
    string(SUBSTRING "${config}" ${at} -1 tail)
    set(config "${head}
/* tavex: the interrupt counter and the execution time-out check, so that a
 * kill request (or a bounded teardown) ends the running script. */
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) tavex_engine_should_stop((udata))
#if defined(__cplusplus)
extern \"C\" {
#endif
int tavex_engine_should_stop(void *udata);
#if defined(__cplusplus)
}
#endif

${tail}")
  endif()
  # Written only when changed, so a re-configure rebuilds nothing.
  file(WRITE ${dir}/duk_config.h.new "${config}")
  configure_file(${dir}/duk_config.h.new ${dir}/duk_config.h COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${src}/duktape.c ${src}/duktape.h ${src}/duk_config.h)

  add_library(${target} STATIC ${dir}/duktape.c)
  # Third-party code: its own warnings are not ours to fix.
  set_source_files_properties(${dir}/duktape.c PROPERTIES COMPILE_OPTIONS -w)
  if(mode STREQUAL "CHECK")
    # What the check asks: a task's kill signal (and its teardown time).
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/js/engine_check.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC tavex_base)
  endif()
  target_include_directories(${target} SYSTEM BEFORE PUBLIC ${dir})
  target_link_libraries(${target} PUBLIC m)
endfunction()

tavex_engine(tavex_duktape ${PROJECT_BINARY_DIR}/engine/check CHECK)
