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

# The engine asks the time-out check only between bytecode instructions, and
# only every 256K of them: a loop of heavy built-in calls (a join of a large
# array, 4 instructions a turn) or one catastrophic regular expression
# (a billion matcher steps) never reaches it in time. Three edits make a
# kill land within a second there too; each anchor must match exactly once,
# or the configuration fails rather than build an engine without them:
# - every native call counts as 16384 instructions, so a loop of built-in
#   calls reaches the interrupt every 16 calls;
# - the regular expression matcher asks the check every 64K steps;
# - Array join asks it at each of its intermediate joins (4096 elements).
# What is thrown is the executor's own time-out error, with the counter at 0
# so that the next instruction throws again, as after a time-out there.
function(tavex_engine_reach_builtins from to)
  file(READ ${from} code)
  set(timeout_throw "thr->interrupt_init = 0; thr->interrupt_counter = 0; DUK_ERROR_RANGE(thr, \"execution timeout\");")
  set(anchor0 "\t\t\trc = funcptr(thr);\n\t\t}\n")
  set(anchor1 "\t\tre_ctx->steps_count++;\n")
  set(anchor2 "\t\t\tduk_join(thr, (duk_idx_t) count); /* -> [ sep ToObject(this) len str ] */\n")
  set(edit0 "\t\t\trc = funcptr(thr);\n\t\t}\n\t\t/* tavex: a native call weighs 16384 instructions. */\n\t\tif (thr->interrupt_counter > 16384) {\n\t\t\tthr->interrupt_counter -= 16384;\n\t\t} else {\n\t\t\tthr->interrupt_counter = 0;\n\t\t}\n")
  set(edit1 "\t\tre_ctx->steps_count++;\n\t\tif ((re_ctx->steps_count & 0xffffUL) == 0 && DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata)) {\n\t\t\tduk_hthread *thr = re_ctx->thr;\n\t\t\t${timeout_throw}\n\t\t}\n")
  set(edit2 "\t\t\tif (count >= DUK__ARRAY_MID_JOIN_LIMIT && DUK_USE_EXEC_TIMEOUT_CHECK(thr->heap->heap_udata)) {\n\t\t\t\t${timeout_throw}\n\t\t\t}\n\t\t\tduk_join(thr, (duk_idx_t) count); /* -> [ sep ToObject(this) len str ] */\n")
  # Quoted throughout: the code's semicolons are no list separators here.
  foreach(i 0 1 2)
    string(FIND "${code}" "${anchor${i}}" first)
    string(FIND "${code}" "${anchor${i}}" last REVERSE)
    if(first LESS 0 OR NOT first EQUAL last)
      message(FATAL_ERROR "${from}: engine edit ${i} does not match exactly once (another Duktape version?)")
    endif()
    string(REPLACE "${anchor${i}}" "${edit${i}}" code "${code}")
  endforeach()
  file(WRITE ${to}.new "${code}")
  configure_file(${to}.new ${to} COPYONLY)
endfunction()

# tavex_engine(<target> <folder> CHECK|NOCHECK): a static engine library
# whose headers live in <folder>.
function(tavex_engine target dir mode)
  set(src ${TAVEX_DUKTAPE_SOURCE_DIR})
  if(mode STREQUAL "CHECK")
    tavex_engine_reach_builtins(${src}/duktape.c ${dir}/duktape.c)
  else()
    configure_file(${src}/duktape.c ${dir}/duktape.c COPYONLY)
  endif()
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
