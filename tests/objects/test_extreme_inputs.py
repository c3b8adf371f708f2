"""Extreme inputs, each in a child process that must end by itself, without
a signal: sample values that are no number or far out of range, drawing
corners at the ends of 16 bits, transition keys nested too deep, and kills
that must land while a call works on such input."""
import json

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// n samples at rate, every value v; with mixed, a unit tone with v in every
// seventh sample instead.
function block(v, n, rate, mixed) {
    var iq = new IQData();
    iq.setLength(n);
    iq.setSampleRate(rate);
    var f = new Float32Array(2 * n);
    for (var i = 0; i < n; i++) {
        var t = 2 * Math.PI * 1200 * i / rate;
        var x = !mixed || i % 7 == 3 ? v : Math.cos(t), y = !mixed || i % 7 == 3 ? v : Math.sin(t);
        f[2 * i] = x;
        f[2 * i + 1] = y;
    }
    iq.setSamples(0, f);
    return iq;
}
"""

# NaN, the infinities, values whose squares overflow single precision, the
# largest floats and the smallest (denormal) one.
VALUES = ["NaN", "Infinity", "-Infinity", "1e20", "-1e20", "3e38", "-3e38", "1.4e-45"]


def run(script, timeout=60, **kw):
    r = run_script(PRELUDE + script, timeout=timeout, **kw)
    assert r.rc == 0, "status %d\n%s%s" % (r.rc, r.out, r.err)
    return r


@pytest.mark.parametrize("v", VALUES)
def test_sample_values_that_are_no_number_or_huge(v):
    # Each call on such a block ends, and a normal block after it is still taken.
    r = run("""
        var v = %s;
        var ais = new AIS();
        [false, true].forEach(function (mixed) {
            for (var k = 0; k < 3; k++) ais.process(block(v, 4800, 48000, mixed));
        });
        out(typeof ais.process(block(0.5, 4800, 48000, true)));
        var g = new GFSK("g");
        g.configure({bit_rate: 9600, sample_rate: 96000, sps: 10});
        var d = new GFSK("d");
        d.configure({bit_rate: 9600, sample_rate: 96000, sps: 10, rx_decim: 2, rx_clock_mm: 5});
        [g, d].forEach(function (m) {
            [false, true].forEach(function (mixed) { m.demodulate(block(v, 960, 96000, mixed)); });
            out(Array.isArray(m.demodulate(block(0.5, 960, 96000, true))));
        });
        [false, true].forEach(function (mixed) {
            var f = DSP.offset(block(v, 4800, 48000, mixed));
            out(typeof f);
        });
        out(Math.round(DSP.offset(DSP.tone(1000, 4800, 48000))) > 990);
        out(typeof DSP.noiseTest(block(v, 1000, 48000, true)));
    """ % v)
    assert values(r) == [
        "boolean", True, True, "number", "number", True, "number"], r.out + r.err


def test_offset_of_blocks_that_are_no_number_is_nan():
    r = run("""
        out([NaN, Infinity, 3e38].map(function (v) { return isNaN(DSP.offset(block(v, 480, 48000))); }));
        out(DSP.offset(block(0.25, 480, 48000)));
    """)
    assert values(r) == [[True, True, True], 0]


CANVAS_CALLS = [
    "fillTriangle(0, 32768, 10, 32768, 5, 0, 3)",
    "fillTriangle(0, -32768, 10, -32768, 5, 0, 3)",
    "fillTriangle(0, 32768, 10, -32768, 5, 0, 3)",
    "fillTriangle(-32768, 0, 32767, 10, 0, 32767, 3)",
    "fillTriangle(5, -32768, 5, -32768, 5, 32767, 3)",
    "fillTriangle(-32768, -32768, 32767, 32767, -32768, 32767, 3)",
    "fillTriangle(0, 65535, 1, 65536, 2, -65536, 3)",
    "drawTriangle(-32768, -32768, 32767, 32767, 0, 32768, 3)",
    "drawLine(-32768, -32768, 32767, 32767, 3)",
    "drawLine(-32768, 5, 32767, 6, 3)",
    "drawRect(-32768, -32768, 65535, 65535, 3)",
    "fillRect(-32768, -32768, 65535, 65535, 3)",
    "fillRect(32767, 32767, 32767, 32767, 3)",
    "drawCircle(10, 10, 32767, 3)",
    "fillCircle(10, 10, 32767, 3)",
    "fillCircle(-32768, 32767, -32768, 3)",
    "drawQuarterCircle(5, 5, 32767, 15, 3)",
    "fillQuarterCircle(5, 5, 32767, 3, 32767, 3)",
    "fillQuarterCircle(5, 5, 100, 3, -32768, 3)",
    "drawRoundRect(-32768, -32768, 65535, 65535, 32767, 3)",
    "fillRoundRect(-32768, -32768, 65535, 65535, 32767, 3)",
    "fillRoundRect(0, 0, -32768, 10, 5, 3)",
    "scrollV(32767, 3)",
    "setCursor(32767, 32767)",
]


def test_drawing_at_the_ends_of_sixteen_bits():
    script = "var canvases = [[64, 48], [3, 32767], [32767, 3]];\n"
    script += "canvases.forEach(function (wh) {\n"
    script += "    var im = new JImage(); im.setDimensions(wh[0], wh[1]); im.setTextSize(255);\n"
    for call in CANVAS_CALLS:
        script += "    im.%s;\n" % call
    script += "    im.print('x\\ny'); out(im.getData().length > 0);\n});\n"
    assert values(run(script)) == [True, True, True]


def test_a_triangle_reaching_past_sixteen_bits_is_drawn_where_it_lies():
    # The edge from (0, -32768) to (32767, 32767) crosses the canvas at x
    # 16383 + y / 2: a slope wrapped to 16 bits would draw elsewhere or not at all.
    r = run("""
        var im = new JImage(); im.setDimensions(8, 8);
        im.fillTriangle(0, -32768, 32767, 32767, -32768, 32767, 3);
        var other = new JImage(); other.setDimensions(8, 8); other.fillRect(0, 0, 8, 8, 3);
        var a = im.getData(), b = other.getData(), same = a.length == b.length;
        for (var i = 0; same && i < a.length; i++) same = a[i] == b[i];
        out(same);
    """)
    assert values(r) == [True]


def machine(key):
    return json.dumps({"scripts": "", "states": [{"name": "a"}, {"name": "b"}],
                       "transitions": [{"from": "a", "to": "b", "on": key}], "start": "a"})


def test_a_key_nested_too_deep_is_refused_when_the_definition_loads():
    deep = "(" * 20000 + "a" + ")" * 20000
    fine = "(" * 64 + "a" + ")" * 64
    r = run("""
        err(function () { Machines.make("deep", "deep.json"); });
        var m = Machines.make("fine", "fine.json");
        out(m.postEvent("a"));
        err(function () { Machines.make("stars", "stars.json").postEvent("a"); });
    """, files={"deep.json": machine(deep), "fine.json": machine(fine), "stars.json": machine("a" + "*" * 20000)})
    v = values(r)
    assert v[:2] == ["ERR:Machines.make(name, path) definition file error", True], r.out
    assert v[2].startswith("ERR:") and "definition" not in v[2], r.out


# The boot task starts worker.js, waits until it has stored "busy" in the
# shared store "kill" and a little more, kills it and waits, bounded, for it
# to end: it prints whether the worker still runs.
KILL_BOOT = """
    var t = createTask("worker.js");
    var n = 0;
    while (n < 400 && !new SharedMap("kill").contains("busy")) { sleep(25); n++; }
    sleep(200);
    System.kill(t);
    n = 0;
    while (isTaskRunning(t) && n < 600) { sleep(25); n++; }
    out(isTaskRunning(t));
"""

# Keys whose matches take far longer than anyone waits: the backtracking of
# a back-reference over alternatives of the same text, and nested loops.
SLOW_KEYS = [
    ("(a|a)*\\1b", "new Array(61).join('a')"),
    ("(a|aa)*\\1c", "new Array(2001).join('a')"),
    ("(.*){1000}z", "new Array(20001).join('a')"),
]


@pytest.mark.parametrize("key,name", SLOW_KEYS)
def test_a_kill_lands_while_a_key_is_matched(key, name):
    # One post, killed while its key is matched: the match stops there (its
    # error may still be stored), it does not run on to the step budget.
    r = run(KILL_BOOT + """
        out(new SharedMap("kill").contains("ended") ? new SharedMap("kill").load("ended") : "killed");
    """, files={"def.json": machine(key), "worker.js": """
        var m = Machines.make("slow", "def.json");
        var name = %s;
        new SharedMap("kill").store("busy", true);
        try { m.postEvent(name); } catch (e) { new SharedMap("kill").store("ended", String(e)); }
        sleep(60000);
    """ % name}, timeout=120)
    v = values(r)
    assert v[0] is False and v[1] in ("killed", "event matching stopped", "Error: event matching stopped"), r.out + r.err


@pytest.mark.parametrize("v", ["NaN", "Infinity", "3e38"])
def test_a_kill_lands_while_offset_works(v):
    r = run(KILL_BOOT, files={"worker.js": PRELUDE + """
        var b = block(%s, 20000, 48000);
        new SharedMap("kill").store("busy", true);
        for (;;) DSP.offset(b);
    """ % v}, timeout=120)
    assert values(r) == [False], r.out + r.err
