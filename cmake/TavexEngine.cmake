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
# array, 4 instructions a turn) or one long built-in call (a sort, a replace
# over megabytes, a JSON text, a catastrophic regular expression, a loop over
# a sparse array's four billion indices) never reaches it in time. These
# edits make a kill land within a second there too; each anchor must match
# exactly once, or the configuration fails rather than build an engine
# without them:
# - every native call counts as 16384 instructions, so a loop of built-in
#   calls reaches the interrupt every 16 calls; it is charged as the call
#   begins, so that a call that throws (into a loop that swallows it) is
#   charged as well as one that returns;
# - within a built-in, each step weighs some instructions against the same
#   counter (duk__tavex_step): an element the Array built-ins read or look
#   for 16, a comparison of sort 2048, a JSON value parsed or written 4096
#   (a number's text can take a millisecond), a regular expression match
#   64, every 1024 steps of the matcher 1024, a text compared at a place in
#   another by its length, a token of a script's source 16 and of a regular
#   expression's 2 (eval and new Function of a megabyte, new RegExp), a
#   character of a URI text 1 (its decoding and encoding), a key of an
#   object's key list 16 (Object.getOwnPropertyNames and the like);
# - where the counter runs out inside a built-in, the check is asked as the
#   executor asks it. Each step sits where the built-in may already throw
#   (a getter, a comparator, a syntax error, the matcher's step limit).
# What is thrown is the executor's own time-out error, with the counter at 0
# so that the next instruction or step throws again, as after a time-out
# there: no catch keeps a killed task alive.
function(tavex_engine_reach_builtins from to)
  file(READ ${from} code)
  set(step_check [=[/* tavex: a step of a long built-in weighs some instructions against the
 * interrupt counter; where it runs out, the time-out check is asked as the
 * executor asks it, and a time-out throws the executor's own error with the
 * counter at 0, so that every later instruction or step throws again. */
DUK_LOCAL DUK_NOINLINE DUK_COLD void duk__tavex_step_check(duk_hthread *thr) {
	if (DUK_USE_EXEC_TIMEOUT_CHECK(thr->heap->heap_udata)) {
		thr->interrupt_init = 0;
		thr->interrupt_counter = 0;
		DUK_ERROR_RANGE(thr, "execution timeout");
	}
	thr->interrupt_init = DUK_HTHREAD_INTCTR_DEFAULT;
	thr->interrupt_counter = DUK_HTHREAD_INTCTR_DEFAULT;
}
DUK_LOCAL DUK_ALWAYS_INLINE void duk__tavex_step(duk_hthread *thr, duk_int_t weight) {
	if (DUK_LIKELY(thr->interrupt_counter > weight)) {
		thr->interrupt_counter -= weight;
	} else {
		duk__tavex_step_check(thr);
	}
}
]=])
  # The Array built-ins read or look for each element through these two
  # (concat, splice, slice, shift, unshift, reverse, indexOf, the iterators,
  # join, sort): each call is a step there.
  set(array_steps [=[/* tavex: each element the Array built-ins read or look for is a step. */
#define duk_get_prop_index(thr, obj_idx, arr_idx) \
	(duk__tavex_step((thr), 16), duk_get_prop_index((thr), (obj_idx), (arr_idx)))
#define duk_has_prop_index(thr, obj_idx, arr_idx) \
	(duk__tavex_step((thr), 16), duk_has_prop_index((thr), (obj_idx), (arr_idx)))
]=])
  set(anchor0 "\t\t/* XXX: native funcptr could come out of call setup. */\n\t\tif (func) {\n")
  set(edit0 "\t\t/* tavex: a native call weighs 16384 instructions, charged before it\n\t\t * runs: one that throws is charged too. */\n\t\tif (thr->interrupt_counter > 16384) {\n\t\t\tthr->interrupt_counter -= 16384;\n\t\t} else {\n\t\t\tthr->interrupt_counter = 0;\n\t\t}\n${anchor0}")
  set(anchor1 "#line 1 \"duk_bi_array.c\"\n")
  set(edit1 "${step_check}${array_steps}${anchor1}")
  set(anchor2 "#line 1 \"duk_bi_boolean.c\"\n")
  set(edit2 "#undef duk_get_prop_index\n#undef duk_has_prop_index\n${anchor2}")
  set(anchor3 "\thave1 = duk_get_prop_index(thr, idx_obj, (duk_uarridx_t) idx1);\n")
  set(edit3 "\tduk__tavex_step(thr, 2048);\n${anchor3}")
  set(anchor4 "DUK_LOCAL void duk__json_dec_value(duk_json_dec_ctx *js_ctx) {\n\tduk_hthread *thr = js_ctx->thr;\n\tduk_uint8_t x;\n\n")
  set(edit4 "${anchor4}\tduk__tavex_step(thr, 4096);\n")
  set(anchor5 "\t(void) duk_hobject_getprop(thr, tv_holder, tv_key);\n")
  set(edit5 "\tduk__tavex_step(thr, 4096);\n${anchor5}")
  set(anchor6 "\tre_ctx.steps_limit = DUK_RE_EXECUTE_STEPS_LIMIT;\n")
  set(edit6 "\tduk__tavex_step(thr, 64);\n${anchor6}")
  set(anchor7 "\t\tre_ctx->steps_count++;\n")
  set(edit7 "${anchor7}\t\tif ((re_ctx->steps_count & 0x3ffUL) == 0) {\n\t\t\tduk__tavex_step(re_ctx->thr, 1024);\n\t\t}\n")
  # A text searched for in another (indexOf, lastIndexOf, includes, a
  # replace or split by text) is compared at each place its first byte
  # fits: such a comparison is a step weighing 16 and one per 64 bytes of
  # the text, so a search of a 4 MB text in an 8 MB one is ended too.
  set(memcmp_at "if (duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen) == 0) {\n")
  set(anchor8 "\t\t\t${memcmp_at}\t\t\t\treturn cpos;\n")
  set(edit8 "\t\t\tduk__tavex_step(thr, 16 + (duk_int_t) (q_blen >> 6));\n${anchor8}")
  set(anchor9 "\t\t\t\t${memcmp_at}\t\t\t\t\tduk_dup_0(thr);\n")
  set(edit9 "\t\t\t\tduk__tavex_step(thr, 16 + (duk_int_t) (q_blen >> 6));\n${anchor9}")
  set(anchor10 "\t\t\t\t${memcmp_at}\t\t\t\t\t/* never an empty match, so step 13.c.iii can't be triggered */\n")
  set(edit10 "\t\t\t\tduk__tavex_step(thr, 16 + (duk_int_t) (q_blen >> 6));\n${anchor10}")
  # The compiler's and the regular expression compiler's tokens: a source
  # with a syntax error at its end is read whole before it throws.
  set(anchor11 "\t/* parse new token */\n\tduk_lexer_parse_js_input_element(")
  set(edit11 "\tduk__tavex_step(thr, 16);\n${anchor11}")
  set(anchor12 "\t\tduk_lexer_parse_re_token(&re_ctx->lex, &re_ctx->curr_token);\n")
  set(edit12 "\t\tduk__tavex_step(re_ctx->thr, 2);\n${anchor12}")
  # Each character of a URI text decoded or encoded (and of escape/unescape).
  set(anchor13 "\t\tcallback(tfm_ctx, udata, cp);\n")
  set(edit13 "\t\tduk__tavex_step(thr, 1);\n${anchor13}")
  # Each key of an object's key list, once it is held there (a key may be
  # reachable from nothing else before).
  set(anchor14 "\tduk_push_hstring(thr, k);\n\tduk_push_true(thr);\n\tduk_put_prop(thr, -3);\n}\n")
  set(edit14 "\tduk_push_hstring(thr, k);\n\tduk_push_true(thr);\n\tduk_put_prop(thr, -3);\n\tduk__tavex_step(thr, 16);\n}\n")
  # Quoted throughout: the code's semicolons are no list separators here.
  foreach(i RANGE 14)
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
