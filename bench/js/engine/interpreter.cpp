// A loop-heavy script, one of built-in calls and two of long built-in calls,
// on the engine as tavex builds it. The same source is
// built twice: bench_interpreter links the engine with the interrupt counter
// and the execution time-out check that ends killed tasks, and
// bench_interpreter_nocheck the same shipped source without them; the
// difference is what the kill check costs every script.
#include <benchmark/benchmark.h>

#include "js/jstask.h"

namespace {

const char* kScript =
    "var s = 0;\n"
    "for (var i = 0; i < 500000; i++) {\n"
    "  s = (s + i * 3) % 1000003;\n"
    "  if ((i & 1023) === 0) s ^= 5;\n"
    "}\n"
    "var o = {a: 1, b: [1, 2, 3]};\n"
    "for (var j = 0; j < 50000; j++) { o.a = o.b[j % 3] + j; }\n"
    "s + o.a;\n";

// Built-in calls in a loop: each counts 16384 instructions against the
// interrupt counter here, so the check runs every 16 calls.
const char* kNativeScript =
    "var s = 0;\n"
    "for (var i = 0; i < 300000; i++) {\n"
    "  s += Math.abs(i - 150000) % 7 + Math.floor(i / 3) % 5;\n"
    "}\n"
    "s;\n";

// Long built-in calls: each element read, comparison, match and JSON value
// is a step that counts against the interrupt counter here. The inputs are
// made at the first run and kept as globals.
const char* kSortScript =
    "if (typeof nums === 'undefined') {\n"
    "  nums = [];\n"
    "  for (var i = 0; i < 20000; i++) nums.push((i * 7919) % 20011 / 7);\n"
    "}\n"
    "nums.slice().sort().length;\n";

const char* kLongBuiltinsScript =
    "if (typeof text === 'undefined') {\n"
    "  text = new Array(20001).join('abc,');\n"
    "  list = [];\n"
    "  for (var i = 0; i < 20000; i++) list.push({n: i, s: 'x' + i});\n"
    "}\n"
    "var r = text.replace(/a/g, 'c').split(',').length;\n"
    "r += (text.match(/b/g) || []).length + list.indexOf(null) + list.concat(list).length;\n"
    "r += JSON.parse(JSON.stringify(list)).length;\n"
    "r;\n";

void BM_Interpreter_tavex(benchmark::State& state, const char* script) {
    // The task's run block is the heap's user data, as in a task: the check
    // reads its kill signal at every interrupt.
#ifdef TAVEX_ENGINE_NOCHECK
    // Nothing reads it: the engine without the check has no run blocks.
    void* run_block = nullptr;
#else
    DukThread run;
    void* run_block = &run;
#endif
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, run_block, nullptr);
    duk_push_string(ctx, script);
    duk_push_string(ctx, "bench.js");
    duk_compile(ctx, 0);
    for (auto _ : state) {
        duk_dup(ctx, -1);
        duk_call(ctx, 0);
        benchmark::DoNotOptimize(duk_get_number(ctx, -1));
        duk_pop(ctx);
    }
    duk_destroy_heap(ctx);
}

} // namespace

BENCHMARK_CAPTURE(BM_Interpreter_tavex, loops, kScript)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Interpreter_tavex, builtin_calls, kNativeScript)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Interpreter_tavex, sort_20000_numbers, kSortScript)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Interpreter_tavex, long_builtins, kLongBuiltinsScript)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
