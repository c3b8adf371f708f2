"""The script classes against hostile arguments: an object freed by its own
finalizer while a method converts its arguments, sample blocks that cannot
be had, and the small texts scripts read."""
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS


# Each call converts an argument after it has read its object; the argument
# frees that object on the way. The call finishes on a live object and the
# object answers as an unbound one afterwards.
FREED_DURING_CALL = [
    # set-up, call (FREE frees o), its result, a later call, its result
    ("o = new FloatData('x'); o.setLength(8);",
     "o.setSamples({ valueOf: function () { FREE; return 0; } }, new Float32Array([1, 2]))", 2,
     "String(o.getLength())", "undefined"),
    ("o = new FloatData('x'); o.setLength(8);",
     "o.setLength({ valueOf: function () { FREE; return 4; } })", 4, "String(o.mean())", "undefined"),
    ("o = new IQData(); o.setLength(4);",
     "o.setLength({ valueOf: function () { FREE; return 9; } })", 9, "String(o.getLength())", "undefined"),
    ("o = new IQData(); o.setLength(4);",
     "o.getSamples({ valueOf: function () { FREE; return 0; } }, new Float32Array(4))", 2,
     "String(o.getLength())", "undefined"),
    ("o = new IQData(); o.setLength(8);",
     "o.part({ valueOf: function () { FREE; return 1; } }, 2).getLength()", 2, "String(o.getLength())",
     "undefined"),
    ("o = new SharedMap('hostile');",
     "o.store('k', { toJSON: function () { FREE; return 5; } })", True, "o.contains('k')", False),
    ("o = new UDPSocket('127.0.0.1', 9); var iq = new IQData(); iq.setLength(4);",
     "o.sendIQ(iq, { valueOf: function () { FREE; return 0; } })", True, "String(o.close())", "false"),
    ("o = new TcpSocket('hostile');",
     "o.open('127.0.0.1', { valueOf: function () { FREE; return 1; } })", False, "String(o.isConnected())", "false"),
]
FREE_WAYS = ["Duktape.fin(o)(o)", "Duktape.fin(Object.getPrototypeOf(o))(o)"]


@pytest.mark.parametrize("free", FREE_WAYS)
def test_object_freed_during_argument_conversion(free):
    script = PRELUDE + "var o;\n"
    for setup, call, _, later, _ in FREED_DURING_CALL:
        script += "%s\nout(%s);\nout(%s);\n" % (setup, call.replace("FREE", free), later)
    r = run_ok(script + "Duktape.gc(); out('end');")
    v = values(r)
    expected = []
    for _, _, result, _, later_result in FREED_DURING_CALL:
        expected += [result, later_result]
    assert v == expected + ["end"], r.out + r.err


def test_blocks_that_cannot_be_had_are_range_errors():
    r = run_ok(PRELUDE + """
        var f = new FloatData("x"); f.setLength(10);
        err(function () { f.setLength(2147483647); });
        err(function () { f.setLength(1e20); });
        out(f.getLength());
        var q = new IQData(); q.setLength(10);
        err(function () { q.setLength(2147483647); });
        err(function () { new IQData().setLength(300000000, 16); });
        err(function () { new IQData().setLength(Infinity); });
        out(q.getLength());
        out([f.setLength(-3), q.setLength(-3), new IQData().setLength(8, 0)]);
    """)
    assert values(r) == [
        "ERR:RangeError:FloatData::setLength(): no memory for 2147483647 samples",
        "ERR:RangeError:FloatData::setLength(): no memory for 9223372036854775807 samples",
        10,
        "ERR:RangeError:IQData::setLength(): no memory for 2147483647 samples of 1 channel(s)",
        "ERR:RangeError:IQData::setLength(): no memory for 300000000 samples of 16 channel(s)",
        "ERR:RangeError:IQData::setLength(): no memory for 9223372036854775807 samples of 1 channel(s)",
        10,
        [10, 10, 0],
    ]


def test_constructor_lengths_and_part_texts_on_an_empty_object():
    r = run_ok(PRELUDE + """
        out([FloatData.length, IQData.length, SharedMap.length, ADSB.length]);
        var e = new IQData();
        err(function () { e.part(0, 1); });
        err(function () { e.part(3, 0); });
        err(function () { e.part(0); });
        out(e.part(0, 0).getLength());
    """)
    v = values(r)
    assert v[0] == [1, 0, 0, 0]
    for text in v[1:4]:
        assert text.startswith("ERR:") and "part()" in text, text
    assert v[4] == 0
