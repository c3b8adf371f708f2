"""Kills that always land, waits that a kill ends, numbers that keep their
values and thrown values that cannot be read: each case in a real run."""
import json

import pytest

import tavexrun
from tavexrun import ERR_VALUE_JS, OUT_JS, values

PRELUDE = OUT_JS + ERR_VALUE_JS


def run_ok(script, **kw):
    return tavexrun.run_ok(PRELUDE + script, **kw)


def kill_once_busy(name, args, body, wait_ms, timeout):
    """Runs body as the task name.js with args (texts), kills it 300 ms after
    it makes the mailbox name, and waits up to wait_ms for its end, which
    must come within a second of the kill; returns the run."""
    r = run_ok("""
        var t = createTask(%s);
        while (!MBoxExists(%s) && isTaskRunning(t)) sleep(20);
        sleep(300);
        var t0 = Date.now();
        System.kill(t);
        while (isTaskRunning(t) && Date.now() - t0 < %d) sleep(10);
        out(isTaskRunning(t));
        out(Date.now() - t0);
        """ % (", ".join(json.dumps(a) for a in [name + ".js"] + list(args)), json.dumps(name), wait_ms),
        files={name + ".js": body}, timeout=timeout)
    running, lag = values(r)
    assert not running, r.err
    assert lag < tavexrun.time_bound_ms(1000), lag
    return r


# Child scripts that never end by themselves; each must end when killed.
UNENDING = {
    "busy": "var x = 0; while (true) { x++; }",
    "catch_sleep": "while (true) { try { sleep(50); } catch (e) {} }",
    "catch_busy": "while (true) { try { while (true) {} } catch (e) {} }",
    "finally_loop": "try { while (true) {} } finally { while (true) {} }",
    "sleep_infinity": "sleep(Infinity);",
    "sleep_1e19": "sleep(1e19);",
    "sleep_date": "sleep(Date.UTC(2300, 0, 1));",  # past the clock's range in nanoseconds
    "wait_self": "waitTask(getTID());",
    "pop_wait": "MBoxCreate('pw' + getTID()); MBoxPopWait('pw' + getTID(), 0);",
    "catch_load": "while (true) { try { load('busy.js'); } catch (e) {} }",
}


@pytest.mark.parametrize("name", sorted(UNENDING))
def test_a_kill_ends_the_task_whatever_it_catches(name):
    files = {n + ".js": t for n, t in UNENDING.items()}
    r = run_ok("""
        var t = createTask(argv(0) + ".js");
        sleep(200);
        out(isTaskRunning(t));
        out(System.kill(t));
        waitTask(t);
        out(isTaskRunning(t));
        """, args=name, files=files, timeout=30)
    assert values(r) == [True, True, False]
    # A kill is said as one, whatever the script threw on its way out.
    assert "Task 1 [task] killed\n" in r.err
    assert "unexpected end" not in r.err


# Loops of heavy built-in calls: a bytecode interrupt comes only every 256K
# instructions, and the matcher of a catastrophic expression runs for long
# without one.
HEAVY = {
    "join": "s = a.join(sep);",
    "catch_join": "try { s = a.join(sep); } catch (e) {}",
    "regex": "/^(a+)+$/.test(aaa);",
    "catch_regex": "try { /^(a+)+$/.test(aaa); } catch (e) {}",
    "replace": "s = aaa.replace(/^(a+)+$/, 'x');",
    "sort": "a.slice(0, 20000).sort();",
    "repeat": "s = aaa.repeat(100000);",
}


@pytest.mark.parametrize("name", sorted(HEAVY))
def test_a_kill_lands_within_a_second_in_heavy_built_in_calls(name):
    r = kill_once_busy("heavy", [HEAVY[name]], """
        var a = [], sep = ",", s, aaa = new Array(41).join("a") + "!";
        for (var i = 0; i < 300000; i++) a.push("entry" + i);
        MBoxCreate("heavy");
        while (true) { eval(argv(0)); }
        """, wait_ms=20000, timeout=60)
    assert "Task 1 [task] killed\n" in r.err


# One call of each of the engine's long built-ins, with an input that keeps
# it busy for many seconds unkilled (at least 5 s on an idle machine, far
# more under a sanitizer) within the task's 32 MiB heap: numbers near the
# smallest double take a fraction of a millisecond each to write or read,
# the expression below needs about 40,000 matcher steps for each of its
# matches and so never reaches the matcher's own check, and a sparse array
# of length 2^31 - 1 (the longest some of them take) holds nothing yet has
# two billion indices to visit. A text is searched for by comparing it at
# each place: 4 MB of "a" and a "b" in 8 MB of "a" is compared at four
# million places.
# Array.prototype.fill, String.prototype.normalize and a typed array's own
# sort are not in this engine; a typed array is sorted with Array's sort.
HAYSTACK = "var v = 'a'.repeat(8000000), w = 'a'.repeat(4000000) + 'b';"
# (setup, call)
LONG_CALLS = {
    "sort": ("var v = tiny(5000);", "v.sort();"),
    "sort_comparator": ("var v = tiny(5000);", "v.sort(function (x, y) { return String(x) < String(y) ? -1 : 1; });"),
    "typed_array_sort": ("var v = new Float64Array(tiny(5000));", "Array.prototype.sort.call(v);"),
    "replace": ("var v = pieces(10000);", "v.replace(/a*b|,/g, ';');"),
    "split": ("var v = pieces(10000);", "v.split(/a*b|,/);"),
    "match": ("var v = pieces(10000);", "v.match(/a*b|,/g);"),
    "json_parse": ("var v = '{' + new Array(40000).join('\"a\": 5e-324, ') + '\"a\": 5e-324}';", "JSON.parse(v);"),
    "json_stringify": ("var v = tiny(100000, 1e-310);", "JSON.stringify(v);"),
    "concat": ("var v = sparse();", "[].concat(v);"),
    "splice": ("var v = sparse();", "v.splice(0, 1);"),
    "slice": ("var v = sparse();", "v.slice(0);"),
    "shift": ("var v = sparse();", "v.shift();"),
    "unshift": ("var v = sparse(); v.length--;", "v.unshift(0);"),
    "reverse": ("var v = sparse();", "v.reverse();"),
    "index_of": ("var v = sparse();", "v.indexOf(1);"),
    "last_index_of": ("var v = sparse();", "v.lastIndexOf(1);"),
    "for_each": ("var v = sparse();", "v.forEach(function () {});"),
    "reduce": ("var v = sparse();", "v.reduce(function (x) { return x; }, 0);"),
    "join": ("var v = sparse();", "v.join('');"),
    "string_index_of": (HAYSTACK, "v.indexOf(w);"),
    "string_last_index_of": (HAYSTACK, "v.lastIndexOf(w);"),
    "string_includes": (HAYSTACK, "v.includes(w);"),
    "string_replace": (HAYSTACK, "v.replace(w, 'x');"),
    "string_split": (HAYSTACK, "v.split(w);"),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_a_kill_lands_within_a_second_inside_one_long_built_in_call(name):
    setup, call = LONG_CALLS[name]
    r = kill_once_busy("long", [setup, call], """
        function tiny(n, scale) {
            var a = [];
            for (var i = 0; i < n; i++) a.push(Math.random() * (scale || 1e-300));
            return a;
        }
        function pieces(n) { return new Array(n + 1).join(new Array(201).join("a") + ","); }
        function sparse() { var a = []; a.length = 2147483647; return a; }
        eval(argv(0));
        MBoxCreate("long");
        // The time-out must pass any catch: the catch's first step throws again.
        try { eval(argv(1)); print("ended unkilled"); } catch (e) { print("caught " + e); }
        """, wait_ms=60000, timeout=90)
    assert "Task 1 [task] killed\n" in r.err
    assert "(task:1)>" not in r.out, r.out


# Built-in calls that throw after a long piece of work, in a loop that
# swallows what they throw: each call is weighed against the kill's
# countdown whether it returns or throws, and its work inside is weighed
# too. (setup, call); each call throws.
THROWING = {
    "eval": ("var v = 'x = 1;\\n'.repeat(150000) + '(';", "eval(v);"),
    "new_function": ("var v = 'x = 1;\\n'.repeat(150000) + '(';", "new Function(v);"),
    "regexp_200k": ("var v = 'a'.repeat(200000) + '(';", "new RegExp(v);"),
    "regexp_2m": ("var v = 'a'.repeat(2000000) + '(';", "new RegExp(v);"),
    "decode_uri": ("var v = 'a'.repeat(8000000) + '%';", "decodeURIComponent(v);"),
    "own_property_names": ("var v = []; for (var i = 0; i < 1000000; i++) v.push(i);",
                           "Object.getOwnPropertyNames(v);"),
}
SWALLOWS = {
    "catch": "for (;;) { try { %s } catch (e) {} }",
    "finally_continue": "for (;;) { try { %s } finally { continue; } }",
}


@pytest.mark.parametrize("loop", sorted(SWALLOWS))
@pytest.mark.parametrize("name", sorted(THROWING))
def test_a_kill_lands_within_a_second_in_a_loop_that_swallows_a_throwing_call(name, loop):
    setup, call = THROWING[name]
    r = kill_once_busy("throws", [setup, call, SWALLOWS[loop] % call], """
        eval(argv(0));
        try { eval(argv(1)); print("no throw"); } catch (e) { print("threw " + e.name); }
        MBoxCreate("throws");
        eval(argv(2));
        """, wait_ms=60000, timeout=90)
    assert "(task:1)> threw " in r.out, r.out
    assert "Task 1 [task] killed\n" in r.err
    # Ended by the kill, not left behind as out of its reach.
    assert "cannot reach" not in r.err


def test_a_kill_during_sleep_throws_the_exit_text_and_stays():
    r = run_ok("""
        var a = createTask("s.js", "sleep(60000);");
        var b = createTask("s.js", "try { sleep(60000); } catch (e) { sleep(10); }");
        sleep(300);
        [a, b].forEach(function (t) { System.kill(t); waitTask(t); });
        out("ended");
        """, files={"s.js": "eval(argv(0));"}, timeout=30)
    assert values(r) == ["ended"]
    # Killed while asleep: the text of exit(); the kill stays, and a sleep
    # begun after it refuses at once.
    assert "Task 1 [task] killed\n" in r.err
    assert "Task 2 [task] killed\n" in r.err
    assert "unexpected end" not in r.err


def test_a_killed_waiter_leaves_every_wait_at_once():
    # The waits block on the kill signal: ending them takes no polling step.
    r = run_ok("""
        var kinds = ["sleep(Infinity)", "waitTask(0)", "MBoxCreate('w' + getTID()); MBoxPopWait('w' + getTID(), 100000)"];
        var tids = kinds.map(function (k) { return createTask("wait.js", k); });
        sleep(200);
        var t0 = timestamp();
        tids.forEach(function (t) { System.kill(t); });
        tids.forEach(function (t) { waitTask(t); });
        out(timestamp() - t0 < 1000);
        """, files={"wait.js": "eval(argv(0));"})
    assert values(r) == [True]


TASK_IDS = ["NaN", "parseInt('abc')", "1.5", "-2", "Infinity", "-Infinity", "2 * 9007199254740992"]


@pytest.mark.parametrize("call", ["waitTask", "isTaskRunning", "System.kill"])
def test_task_ids_that_are_not_integers_in_range_are_script_errors(call):
    script = "".join("try { %s(%s); out('no error'); } catch (e) { out(/is not an integer/.test(e)); }\n"
                     % (call, tid) for tid in TASK_IDS)
    r = run_ok(script + "out(isTaskRunning(0));")
    assert values(r) == [True] * len(TASK_IDS) + [True]


def test_minus_one_names_no_task():
    assert values(run_ok("waitTask(-1); out(isTaskRunning(-1)); out(System.kill(-1));")) == [False, False]


# (expression, what print shows, what a task receives as argument, what MBoxPost posts)
NUMBERS = [
    ("1e20", "100000000000000000000", "100000000000000000000", "100000000000000000000.000000"),
    ("1e-10", "0", "1e-10", "1e-10"),
    ("3e9", "3000000000", "3000000000", "3000000000.000000"),
    ("7.9999999999", "8", "7.9999999999", "7.9999999999"),
    ("0.1234567", "0.1234567", "0.1234567", "0.1234567"),
    ("-2.5", "-2.500000", "-2.500000", "-2.500000"),
    ("1e300", "1e+300", "1e+300", "%f" % 1e300),
    ("NaN", "NaN", "NaN", "NaN"),
    ("-Infinity", "-Infinity", "-Infinity", "-Infinity"),
    ("Math.pow(2, 60)", "1152921504606846976", "1152921504606846976", "1152921504606846976.000000"),
]


def test_numbers_keep_their_values_when_printed_passed_and_posted():
    exprs = ", ".join(e for e, _, _, _ in NUMBERS)
    r = run_ok("""
        var xs = [%s];
        MBoxCreate("nums");
        xs.forEach(function (x) { print(x); MBoxPost("nums", x); });
        var t = createTask.apply(null, ["args.js"].concat(xs));
        waitTask(t);
        xs.forEach(function () { print("posted:" + MBoxPop("nums").msg_payload); });
        """ % exprs, files={"args.js": "for (var i = 0; i < argc(); i++) print(argv(i));"})
    lines = r.lines()
    assert lines[:len(NUMBERS)] == [p for _, p, _, _ in NUMBERS]
    assert lines[len(NUMBERS):] == ["posted:" + m for _, _, _, m in NUMBERS]
    assert r.lines("(task:1)> ") == [a for _, _, a, _ in NUMBERS]


# Thrown values whose text cannot be read the usual way.
UNREADABLE = {
    "stack_getter_throws": """var e = new Error("x");
        Object.defineProperty(e, "stack", {get: function () { throw new Error("from getter"); }});
        throw e;""",
    "tostring_throws": 'throw {toString: function () { throw "from toString"; }};',
    "both_throw": """var e = {};
        Object.defineProperty(e, "stack", {get: function () { throw {toString: function () { throw 1; }}; }});
        throw e;""",
    "getter_loops": """var e = {}; Object.defineProperty(e, "stack", {get: function () { while (true) {} }});
        throw e;""",
}


@pytest.mark.parametrize("name", sorted(UNREADABLE))
def test_an_unreadable_thrown_value_ends_only_its_task(name):
    marker = "SOURCE_MARKER_" + name
    r = run_ok("""
        var t = createTask("bad.js");
        waitTask(t);
        out("boot goes on");
        """, files={"bad.js": "// %s\n%s" % (marker, UNREADABLE[name])}, timeout=30)
    assert values(r) == ["boot goes on"]
    assert "Task 1 [task] unexpected end: " in r.err
    assert marker not in r.err and marker not in r.out


def test_a_finalizer_that_loops_at_teardown_is_ended():
    r = run_ok("""
        waitTask(createTask("fin.js"));
        waitTask(createTask("after.js"));
        out("done");
        """, files={"fin.js": "var o = {}; Duktape.fin(o, function () { while (true) {} });",
                    "after.js": "print('after');"}, timeout=30)
    assert values(r) == ["done"]
    assert r.lines("(task:2)> ") == ["after"]
