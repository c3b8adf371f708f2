"""The script receiver object as a script sees it on a machine without any
receiver: objects made from keys that name nothing have no native part and
answer every method neutrally, whatever they are called with."""
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS

# method call -> what an object without native part answers
UNBOUND = [
    ("getKey()", ""),
    ("isValid()", False),
    ("isAvailable()", False),
    ("getChannelCount()", 0),
    ("setExternalClockRef(true, 10e6)", False),
    ("dump()", "undefined"),
    ("getRxSampleRate()", 0),
    ("setRxSampleRate(2.4e6)", False),
    ("setRxSampleRate('x')", False),
    ("getRxBandwidth()", 0),
    ("setRxBandwidth(1e6)", False),
    ("getRxCenterFreq()", 0),
    ("setRxCenterFreq(100.5)", 0),
    ("setTxCenterFreq(100.5)", 0),
    ("getMinRxFreq()", 0),
    ("getMaxRxFreq()", 0),
    ("getGainStageCount()", 0),
    ("hasAGC()", False),
    ("setAGC(true)", False),
    ("setAGC()", False),
    ("getMinGain(2)", 0),
    ("getMaxGain(2)", 0),
    ("setGain(20, 1)", 0),
    ("setGain()", 0),
    ("getGain()", 0),
    ("getStreamStats()", "undefined"),
    ("hasTX()", False),
    ("txOn(433.92, 2e6, true)", False),
    ("txOff()", False),
    ("txData(new IQData())", False),
    ("setTxGain(10)", False),
    ("getTxGain()", 0),
    ("getMinTXGain()", 0),
    ("getMaxTXGain()", 0),
    ("Capture(1000)", 0),
    ("CaptureAllChannels(1000)", 0),
    ("captureSubBand(1000, 0, 300000)", 0),
    ("multiCapture([{center_freq_mhz: 100, samples: 10}])", 0),
    ("multiTXRX([{rx_center_freq_mhz: 100}])", []),
]


def test_an_unknown_key_gives_an_object_that_answers_neutrally():
    script = PRELUDE + "var r = new JSRadio('none');\n"
    script += "".join("out(r.%s);\n" % call for call, _ in UNBOUND)
    r = run_ok(script)
    assert values(r) == [v for _, v in UNBOUND], r.out + r.err
    # dump() of an object without native part prints nothing at all.
    assert "-" * 50 not in r.out.splitlines(), r.out


@pytest.mark.parametrize("args", ["", "'none'", "5", "null", "{}", "new String('null:x')", "Symbol('s')",
                                  "{ toString: function () { throw 'never read'; } }"])
def test_construction_without_a_registered_receiver(args):
    r = run_ok(PRELUDE + """
        var r = new JSRadio(%s);
        out([typeof r, r instanceof JSRadio, r.getKey(), Object.keys(r).length, JSON.stringify(r)]);
    """ % args)
    assert values(r) == [["object", True, "", 0, "{}"]], r.out + r.err


def test_class_shape_and_calls_without_new():
    r = run_ok(PRELUDE + """
        out([typeof JSRadio, JSRadio.length, typeof JSRadio.prototype.setRxCenterFreq,
             JSRadio.prototype.setRxCenterFreq.length, JSRadio.prototype.setGain.length]);
        err(function () { JSRadio('x'); });
        err(function () { JSRadio(); });
        out(JSRadio.prototype.getChannelCount());
        out(JSRadio.prototype.getKey.call(new IQData()));
        out(JSRadio.prototype.isValid.call(undefined));
    """)
    v = values(r)
    assert v[0] == ["function", 1, "function", 1, 0], r.out + r.err
    assert [x.split(":")[:2] for x in v[1:3]] == [["ERR", "TypeError"]] * 2, r.out + r.err
    assert v[3:] == [0, "", False], r.out + r.err


def test_hostile_arguments_do_not_crash():
    r = run_ok(PRELUDE + """
        var r = new JSRadio('none'), seen = 0;
        var hostile = [NaN, Infinity, -Infinity, 1e308, -1e308, 9007199254740993, -0, Symbol('s'),
                       { valueOf: function () { seen++; Duktape.fin(r)(r); return 1; } },
                       { valueOf: function () { throw 'valueOf throws'; } },
                       { toString: function () { seen++; return 'x'; } },
                       new Proxy({}, { get: function () { seen++; return 1; } }),
                       new Float32Array(4), null, undefined, [], r, new IQData()];
        var names = Object.getOwnPropertyNames(JSRadio.prototype).filter(function (m) {
            return typeof JSRadio.prototype[m] === 'function' && m !== 'dump';
        });
        var calls = 0, threw = 0;
        names.forEach(function (m) {
            hostile.forEach(function (a) {
                hostile.forEach(function (b) {
                    try { r[m](a, b); r[m](b, a, a); calls++; } catch (e) { threw++; }
                });
            });
        });
        Duktape.gc();
        out([names.length === 35, calls > 0, threw, r.getKey(), r.setGain(Symbol('s'))]);
    """)
    # Only the argument check of Capture and CaptureAllChannels throws: once per pair of each.
    assert values(r) == [[True, True, 2 * 18 * 18, "", 0]], r.out + r.err
