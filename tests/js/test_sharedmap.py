"""Script class SharedMap: stores shared between tasks, JSON round trips, errors."""
import json

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def test_two_tasks_share_a_store_and_values_outlive_the_writer():
    r = run("""
        var t = createTask("writer.js");
        waitTask(t);
        sleep(100);
        var m = new SharedMap("shared-test");
        out(m.load("obj"));
        out(m.load("obj").a);
        out(m.dump());
        out(m.keys());
        """, files={"writer.js": """
        var m = new SharedMap("shared-test");
        print(JSON.stringify(m.store("obj", {a: 1, b: [1, "x"]})));
        """})
    assert r.lines("(task:1)> ") == ["true"]
    assert values(r) == [
        {"a": 1, "b": [1, "x"]},
        1,
        [{"key": "obj", "value": '{"a":1,"b":[1,"x"]}'}],
        ["obj"],
    ]


def test_values_round_trip_through_json():
    cases = ['"text"', "0", "-2.5", "true", "null", "[]", '{"n":{"m":[null,false]}}', '"\\u00e9\\u0000x"']
    script = "var m = new SharedMap('rt');\n"
    for i, c in enumerate(cases):
        script += "out([m.store('k%d', %s), m.load('k%d')]);\n" % (i, c, i)
    got = values(run(script))
    assert got == [[True, json.loads(c)] for c in cases]


def test_absent_key_missing_value_and_unencodable_values():
    got = values(run("""
        var m = new SharedMap("edge");
        out(m.load("absent"));
        out(typeof m.load("absent"));
        out(m.store("k"));
        out(m.store("k", undefined));
        out(m.store("k", function () {}));
        out(m.contains("k"));
        var o = {}; o.self = o;
        err(function () { m.store("k", o); });
        out(m.contains("k"));
        """))
    assert got[:6] == [{}, "object", False, False, False, False]
    assert got[6].startswith("ERR:TypeError")
    assert got[7] is False


def test_clear_reports_whether_it_removed_the_key():
    got = values(run("""
        var m = new SharedMap("clear");
        m.store("k", 1);
        out(m.clear("k"));
        out(m.contains("k"));
        out(m.clear("k"));
        out(m.load("k"));
        """))
    assert got == [True, False, False, {}]


def test_keys_in_byte_order():
    got = values(run("""
        var m = new SharedMap("order");
        ["ab", "a", "B", "_", "\\u00e9", "0"].forEach(function (k) { m.store(k, 1); });
        out(m.keys());
        out(m.dump().map(function (e) { return e.key; }));
        """))
    assert got == [["0", "B", "_", "a", "ab", "\u00e9"]] * 2


def test_argument_errors():
    got = values(run("""
        var m = new SharedMap("errors");
        err(function () { m.store(5, 1); });
        err(function () { m.store("", 1); });
        err(function () { m.load(5); });
        err(function () { m.load(""); });
        err(function () { m.contains(5); });
        err(function () { m.contains(""); });
        err(function () { m.clear(""); });
        err(function () { m.clear(5); });
        err(function () { SharedMap("x"); });
        """))
    assert got[:7] == [
        "ERR:SharedMap::store( key, something) key must be a string",
        "ERR:SharedMap::store( key, something) error check parameters.",
        "ERR:SharedMap::load( key ) key must be a string",
        "ERR:SharedMap::load( key ) error check parameters.",
        "ERR:SharedMap::contains( key ) key must be a string",
        "ERR:SharedMap::contains( key )  error check parameters.",
        "ERR:SharedMap::clear( key )  error check parameters.",
    ]
    assert got[7].startswith("ERR:TypeError")
    assert got[8].startswith("ERR:TypeError")


def test_object_without_a_store_is_inert():
    got = values(run("""
        [new SharedMap(), new SharedMap(5), new SharedMap({})].forEach(function (m) {
            out([m.store("k", 1), m.load("k"), m.contains("k"), m.clear("k"), m.keys(), m.dump()]);
            out([m.store(5), m.load(""), m.contains(null)]);
        });
        var named = new SharedMap("");
        out(named.store("k", 2));
        out(new SharedMap("").load("k"));
        """))
    assert got[:6] == [[False, False, False, False, [], []], [False, False, False]] * 3
    assert got[6:] == [True, 2]


def test_system_store_holds_the_version_as_plain_text():
    got = values(run("""
        var s = new SharedMap("System");
        out(s.contains("VERSION"));
        out(s.dump());
        err(function () { s.load("VERSION"); });
        """))
    assert got[0] is True
    assert {"key": "VERSION", "value": "v1.0-668-g5472b4e"} in got[1]
    assert got[2].startswith("ERR:SyntaxError")


def test_concurrent_writers_in_several_tasks():
    # Four tasks hammer one store while the boot task reads it.
    worker = """
        var id = argv(0);
        var m = new SharedMap("busy");
        for (var i = 0; i < 300; i++) {
            m.store("k" + (i % 7), {from: id, i: i});
            m.load("k" + ((i + 3) % 7));
            if (i % 5 == 0) m.clear("k" + (i % 7));
            if (i % 11 == 0) m.dump();
        }
        m.store("done" + id, true);
    """
    r = run("""
        var ts = [];
        for (var w = 0; w < 4; w++) ts.push(createTask("worker.js", "w" + w));
        var m = new SharedMap("busy");
        var seen = 0;
        for (var i = 0; i < 200; i++) {
            m.dump().forEach(function (e) {
                if (e.value === "") return;  // cleared between the listing and the read
                var v = JSON.parse(e.value);
                if (e.key.indexOf("done") == 0 ? v !== true : typeof v.from !== "string") throw "bad " + e.value;
                seen++;
            });
        }
        ts.forEach(function (t) { waitTask(t); });
        out(m.keys().filter(function (k) { return k.indexOf("done") == 0; }));
        """, files={"worker.js": worker}, timeout=60)
    got = values(r)
    assert got == [["donew0", "donew1", "donew2", "donew3"]], r.out + r.err


def test_keys_and_names_holding_nul_are_refused_never_cut():
    got = values(run("""
        var m = new SharedMap("nul");
        m.store("a", 1);
        err(function () { m.store("a\\u0000b", 2); });
        err(function () { m.load("a\\u0000b"); });
        err(function () { m.contains("a\\u0000b"); });
        err(function () { m.clear("a\\u0000b"); });
        err(function () { new SharedMap("nul\\u0000other"); });
        err(function () { m.store(Symbol("k"), 3); });
        out([m.load("a"), m.keys()]);
        """))
    assert got == [
        "ERR:SharedMap::store( key, something) key holds a NUL character",
        "ERR:SharedMap::load( key ) key holds a NUL character",
        "ERR:SharedMap::contains( key ) key holds a NUL character",
        "ERR:SharedMap::clear( key ) key holds a NUL character",
        "ERR:SharedMap( name ) name holds a NUL character",
        "ERR:SharedMap::store( key, something) key must be a string",
        [1, ["a"]],
    ]
