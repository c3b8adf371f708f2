"""Script classes JFir, JFFTAccumulator and JSquelch through the program:
outputs against numpy, the configure tables and every error text."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function iqOf(list, rate, centreMHz) {
    var q = DSP.tone(0, list.length / 2, rate, 0);
    if (list.length) q.setSamples(0, new Float32Array(list));
    if (centreMHz) q.setCenterFrequency(centreMHz);
    return q;
}
function iqSamples(q) {
    var b = new Float32Array(q.getLength() * 2);
    if (b.length) q.getSamples(0, b);
    return Array.prototype.slice.call(b);
}
function thrown(f) {
    try { f(); out("no error"); }
    catch (e) { out(typeof e === "string" ? e : e.name); }
}
"""

REF = os.path.join(os.path.dirname(__file__), "..", "dsp", "ref", "fft_accumulator_ref.py")


def run(script, **kw):
    return values(run_ok(PRELUDE + script, **kw))


def interleaved(x):
    return json.dumps(np.column_stack([x.real, x.imag]).astype(np.float32).ravel().tolist())


def complex_of(v):
    a = np.asarray(v, dtype=np.float64)
    return a[0::2] + 1j * a[1::2]


def noise(n, seed, sigma=1.0):
    rng = np.random.default_rng(seed)
    return (rng.normal(0, sigma, n) + 1j * rng.normal(0, sigma, n)).astype(np.complex64)


def aligned_error(y, want):
    """Smallest relative error of y against want delayed by any lag."""
    best = None
    for lag in range(0, len(want) - len(y) + 1 if len(want) >= len(y) else 1):
        e = np.max(np.abs(y - want[lag:lag + len(y)])) / np.max(np.abs(want))
        best = e if best is None else min(best, e)
    return best


# ---------------------------------------------------------------------------
# JFir

@pytest.mark.parametrize("cs16", [False, True])
def test_jfir_taps_equal_numpy_convolve(cs16):
    x = noise(6000, 1, 0.2)
    h = noise(31, 2, 0.3)
    got = run("""
        var f = new JFir("fir");
        f.configure({max_insize: 8192, max_outsize: 8192, fft_size: 256});
        out(f.setTaps(new Float32Array(%s)));
        var x = iqOf(%s, 48000, 100);
        %s
        var n = f.write(x);
        var y = f.read();
        out([n, y.getLength(), y.getSampleRate(), y.getCenterFrequency(), f.getAvailable()]);
        out(iqSamples(y));
    """ % (interleaved(h), interleaved(x), "x.toCS16();" if cs16 else ""))
    assert got[0] is True
    n, length, rate, centre, left = got[1]
    assert n == length and length > 5000 and [rate, centre, left] == [48000, 100, 0]
    xin = x.astype(np.complex128)
    if cs16:
        # toCS16 gives full scale 32767: the samples read back in steps of 1 / 32767.
        xin = (np.trunc(np.clip(x.real * 32767, -32767, 32767)) +
               1j * np.trunc(np.clip(x.imag * 32767, -32767, 32767))) / 32767
    want = np.convolve(xin, h.astype(np.complex128))
    assert aligned_error(complex_of(got[2]), want) < 1e-4


def test_jfir_matched_filter_tap():
    got = run("""
        var f = new JFir("m");
        out(f.makeMatchedFilter(new Float32Array([0, 2])));
        var x = DSP.tone(0, 2048, 1000, 0);
        x.setSamples(0, new Float32Array([1, 0]));
        f.write(x);
        var v = iqSamples(f.read()), best = 0;
        for (var i = 0; i < v.length; i += 2)
            if (Math.abs(v[i]) + Math.abs(v[i + 1]) > Math.abs(v[best]) + Math.abs(v[best + 1])) best = i;
        out([v[best], v[best + 1]]);
        out([f.setTaps(new Float32Array(0)), f.makeMatchedFilter(new Float32Array(0))]);
    """)
    assert got[0] is True
    assert got[1] == [0, -0.5]
    assert got[2] == [False, False]


def test_jfir_cutoff_changes_in_place_and_configure_rebuilds_with_it():
    x = noise(8000, 3, 0.5)
    got = run("""
        var x = %s;
        function filtered(setup) {
            var f = new JFir("c");
            setup(f);
            f.write(iqOf(x, 48000));
            return iqSamples(f.read());
        }
        function same(a, b) {
            if (a.length !== b.length) return false;
            for (var i = 0; i < a.length; i++) if (Math.abs(a[i] - b[i]) > 1e-5) return false;
            return true;
        }
        var inPlace = filtered(function (f) { f.setCutoff(0.1); f.setCutoff(0.2); });
        var fresh = filtered(function (f) { f.setCutoff(0.2); });
        var rebuilt = filtered(function (f) { f.setCutoff(0.1); f.setCutoff(0.2); f.configure({fft_size: 512}); });
        var fresh512 = filtered(function (f) { f.configure({fft_size: 512}); f.setCutoff(0.2); });
        var old512 = filtered(function (f) { f.setCutoff(0.1); f.configure({fft_size: 512}); });
        out([inPlace.length > 0, same(inPlace, fresh), same(rebuilt, fresh512), same(rebuilt, old512)]);
        var lo = filtered(function (f) { f.setCutoff(0.2); f.setLO(0.4, 1000000); });
        out(same(lo, fresh));
    """ % interleaved(x))
    assert got == [[True, True, True, False], True]


def test_jfir_configure_refuses_sizes_and_changes_nothing():
    got = run("""
        var f = new JFir("s");
        f.configure({max_insize: 100, max_outsize: 100});
        f.setCutoff(0.2);
        thrown(function () { f.configure({fft_size: 4}); });
        thrown(function () { f.configure({max_insize: 0}); });
        thrown(function () { f.configure({max_outsize: -5, fft_size: 2048}); });
        thrown(function () { f.configure({fft_size: 1e12}); });
        thrown(function () { f.write(DSP.tone(1000, 2000, 48000)); });
        out(f.write(DSP.tone(1000, 100, 48000)));
        out([f.configure({}), f.configure({max_insize: 4096, max_outsize: 4096})]);
        out(f.write(DSP.tone(1000, 2000, 48000)) > 0);
    """)
    msg = "JFir::configure() error check parameters."
    assert got[:4] == [msg] * 4
    assert got[4] == "JFir[s]::write() data does not fit in buffer, consider a larger 'in size' in configure"
    assert got[5] == 0
    assert got[6] == [True, True]
    assert got[7] is True


def test_jfir_without_native_part_and_empty_reads():
    got = run("""
        var g = new JFir("g"), u = new JFir(5);
        out([u.configure({}), u.setTaps(new Float32Array(2)), u.makeMatchedFilter(new Float32Array(2))]);
        var e = g.read();
        out([e instanceof IQData, e.getLength(), g.getAvailable(), g.write(new IQData())]);
        out([JFir.length, typeof JFir.isInstanceOf]);
    """)
    assert got == [[None, None, None], [True, 0, 0, 0], [1, "undefined"]]


# ---------------------------------------------------------------------------
# JFFTAccumulator

def numpy_accumulate(x, n, frames):
    with tempfile.TemporaryDirectory() as d:
        inp, outp = os.path.join(d, "in"), os.path.join(d, "out")
        x.astype(np.complex64).tofile(inp)
        subprocess.run([sys.executable, REF, "accum", inp, outp, str(n), str(frames)], check=True, timeout=60)
        return np.fromfile(outp, dtype=np.float32)


def test_accumulator_results_equal_numpy():
    n, frames = 256, 4
    x = noise(n * frames * 3 + 100, 4, 0.1) + np.exp(2j * np.pi * 0.2 * np.arange(n * frames * 3 + 100))
    got = run("""
        var a = new JFFTAccumulator("acc");
        out(a.configure({fft_size: %d, accumulate: %d}));
        out([a.push(iqOf(%s, 48000, 100)), a.push(iqOf(%s, 48000, 100))]);
        var rows = [], b = new Float32Array(%d);
        while (a.hasData()) { out(a.getData(b)); rows.push(Array.prototype.slice.call(b)); }
        out(rows);
        out([a.getCenterFrequency(), a.getSampleRate(), a.getTimestamp() > 0]);
    """ % (n, frames, interleaved(x[:700]), interleaved(x[700:]), n))
    assert got[0] is True
    assert got[1] == [0, 3]
    want = numpy_accumulate(x, n, frames).reshape(-1, n)
    rows = np.array(got[-2])
    assert rows.shape == want.shape == (3, n)
    assert np.max(np.abs(rows - want)) < 0.01
    assert got[-1] == [100, 48000, True]


def test_accumulator_configure_table():
    got = run("""
        var a = new JFFTAccumulator("t"), x = DSP.tone(1000, 4096, 48000);
        x.setCenterFrequency(100);
        out(a.configure({fft_size: 0}));
        out(a.push(x));
        out(a.configure({fft_size: 1024}));
        out(a.push(x));
        out(a.configure({accumulate: 2}));
        out([a.push(x), a.hasData()]);
        out([a.configure({fft_size: 1024, accumulate: 2}), a.hasData()]);
        thrown(function () { a.configure({fft_size: 0}); });
        thrown(function () { a.configure({accumulate: -1}); });
        thrown(function () { a.configure({fft_size: 1e9}); });
        out(a.hasData());
        out([a.configure({accumulate: 4}), a.hasData(), a.push(new IQData())]);
    """)
    assert got[:4] == [True, -1, True, -1]
    assert got[4] is True
    assert got[5] == [2, True]
    assert got[6] == [True, True]
    assert got[7:10] == ["JFFTAccumulator::configure(fft_size<=0 !) error check parameters.",
                         "JFFTAccumulator::configure(accumulate<=0 !) error check parameters.",
                         "JFFTAccumulator::configure() error check parameters."]
    assert got[10] is True
    assert got[11] == [True, False, 0]


def test_accumulator_buffers_and_getters():
    got = run("""
        var a = new JFFTAccumulator("b"), x = DSP.tone(1000, 1024, 48000);
        x.setCenterFrequency(100);
        a.configure({fft_size: 1024, accumulate: 1});
        var b4 = new Float32Array([7, 7, 7, 7]);
        out([a.getData(b4), Array.prototype.slice.call(b4), a.getCenterFrequency(), a.getSampleRate(),
             a.getTimestamp()]);
        out(a.push(x));
        out([a.getData(new Float32Array(0)), a.getData("x"), a.hasData()]);
        out([a.getAccumulatorData(b4), a.hasData()]);
        out([a.getData(b4), Array.prototype.slice.call(b4).every(function (v) { return v !== 7 && v < 0; }),
             a.hasData(), a.getCenterFrequency(), a.getSampleRate()]);
        var ref = new Float32Array(1024); for (var i = 0; i < 1024; i++) ref[i] = 10;
        var full = new Float32Array(1024), shifted = new Float32Array(1024);
        a.push(x); a.getData(full);
        out([a.setRef(ref), a.setRef(new Float32Array(0)), a.setRef(5)]);
        a.push(x); a.getData(shifted);
        out(Math.abs(full[600] - shifted[600] - 10) < 1e-3);
        thrown(function () { a.setRef(); });
        thrown(function () { a.getData(); });
        thrown(function () { a.getAccumulatorData(); });
        thrown(function () { a.configure(); });
        thrown(function () { a.push(); });
        thrown(function () { a.push(5); });
        var u = new JFFTAccumulator(5);
        out([u.configure({}), u.setRef(ref), u.getData(b4), u.getAccumulatorData(b4), u.hasData(),
             u.getCenterFrequency(), u.getSampleRate(), u.getTimestamp()]);
        thrown(function () { u.push(x); });
    """)
    assert got[0] == [True, [7, 7, 7, 7], 0, 0, 0]
    assert got[1] == 1
    assert got[2] == [False, False, True]
    assert got[3][1] is True
    assert got[4] == [True, True, False, 100, 48000]
    assert got[5] == [True, False, False]
    assert got[6] is True
    assert got[7:13] == ["JFFTAccumulator::setRef() error check parameters.",
                         "JFFTAccumulator::getData() error check parameters.",
                         "JFFTAccumulator::getAccumulatorData() error check parameters.",
                         "JFFTAccumulator::configure() error check parameters.", "Error", "Error"]
    assert got[13] == [None, False, False, False, False, 0, 0, 0]
    assert got[14] == "Error"


# ---------------------------------------------------------------------------
# JSquelch

SQUELCH_JS = """
var seed = 99;
function gauss() {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    var u = (seed + 1) / 2147483649;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    var v = (seed + 1) / 2147483649;
    return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
}
// One 20 ms piece at 48 kHz: noise, plus a tone when loud.
function piece(loud) {
    var b = DSP.tone(0, 960, 48000, 0), f = new Float32Array(1920);
    for (var i = 0; i < 960; i++) {
        f[2 * i] = 0.01 * gauss() + (loud ? Math.cos(0.3 * i) : 0);
        f[2 * i + 1] = 0.01 * gauss() + (loud ? Math.sin(0.3 * i) : 0);
    }
    b.setSamples(0, f);
    return b;
}
// Which pieces of the plan (true: loud) pass the squelch.
function passes(s, plan) {
    return plan.map(function (loud) {
        s.write(piece(loud));
        return s.read(true).getLength() > 0;
    });
}
"""


def test_squelch_passes_bursts_and_holds():
    plan = [False] * 20 + [True] * 5 + [False] * 10
    got = run(SQUELCH_JS + """
        var plan = %s;
        var s = new JSquelch();
        out(passes(s, plan));
        var h = new JSquelch();
        h.setHoldTime(100);
        out(passes(h, plan));
        var t = new JSquelch();
        t.setThreshold(100);
        out(passes(t, plan));
    """ % json.dumps(plan))
    # After the noise is learnt only the loud pieces pass, and the piece
    # that closes the squelch; a hold of 100 ms keeps it open for about five
    # pieces more; a threshold above the burst never opens it.
    assert [i for i, p in enumerate(got[0]) if p and i >= 10] == list(range(20, 26))
    held = [i for i, p in enumerate(got[1]) if p and i >= 10]
    assert held == list(range(20, 20 + len(held))) and 10 <= len(held) <= 12
    assert [i for i, p in enumerate(got[2]) if p and i >= 10] == []


def test_squelch_levels_channels_and_errors():
    got = run(SQUELCH_JS + """
        var s = new JSquelch();
        var r = s.read();
        out([r instanceof IQData, r.getLength(), s.hasData(), s.getAvgLevel()]);
        var z = DSP.tone(0, 960, 48000, 0);
        out(s.write(z));
        s.read(true);
        out(s.getAvgLevel());
        var three = DSP.tone(0, 1, 48000, 0); three.setLength(960, 3); three.setSampleRate(48000);
        out(s.write(three));
        out([s.setHoldTime(), s.reset(), typeof s.getNoiseLevel()]);
        thrown(function () { s.setThreshold(1, 2); });
        thrown(function () { s.setThreshold(); });
        thrown(function () { s.write(); });
        thrown(function () { s.write(5); });
        var u = JSquelch.prototype;
        thrown(function () { u.setThreshold(1); });
        thrown(function () { u.setThreshold(1, 2); });
        thrown(function () { u.write(z); });
        thrown(function () { u.read(); });
        thrown(function () { u.getAvgLevel(); });
        out([JSquelch.length, new JSquelch(1, 2, 3).hasData()]);
    """)
    assert got[0] == [True, 0, False, -1]
    assert got[1] is False
    assert got[2] == -143
    assert got[3] is False
    assert got[4] == [None, None, "number"]
    assert got[5:9] == ["JSquelch::setThreshold( snr ) error check parameters.",
                        "JSquelch::setThreshold( snr ) error check parameters.",
                        "JSquelch::write( IQ ) error check parameters.", "Error"]
    assert got[9:14] == ["Error", "JSquelch::setThreshold( snr ) error check parameters.", "Error", "Error",
                         "Error"]
    assert got[14] == [0, False]
