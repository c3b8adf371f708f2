"""Script class FloatData: samples, statistics against numpy, WAV files read
back by Python's wave module, and the hand-over to IQData."""
import math
import os
import wave

import numpy as np

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function floats(values, rate) {
    var f = new FloatData("f");
    f.setLength(values.length);
    f.setSamples(0, new Float32Array(values));
    if (rate !== undefined) f.setSampleRate(rate);
    return f;
}
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def test_construction_length_and_rate():
    r = run("""
        var f = new FloatData("x");
        out(f.getLength());
        out([f.setLength(100), f.mean(), f.std()]);
        out([f.setLength(-3), f.setLength(40), f.setLength(60)]);
        var b = new Float32Array(60); f.getSamples(0, b);
        out(Array.prototype.every.call(b, function (x) { return x === 0; }));
        out(new FloatData().getLength());
        out(new FloatData(5).getLength());
        err(function () { FloatData("x"); });
        f.setSampleRate(900.7);
        out(f.getSampleRate());
        var s = new FloatData("s");
        s.setSampleRate(48000);
        out([s.getSampleRate(), s.getDuration()]);
        s.setLength(48000); s.setSampleRate(48000);
        out(s.getDuration());
        s.setLength(1000);
        out(s.getDuration());
        s.setSampleRate(0);
        out(s.getDuration());
    """)
    v = values(r)
    assert v[:6] == [0, [100, 0, 0], [100, 40, 60], True, "undefined", "undefined"]
    assert v[6].startswith("ERR:TypeError")
    assert v[7:] == [900, [0, 0], 1, 0.02, 0]


def test_mean_and_std_match_numpy():
    r = run("""
        out([floats([1, 2, 3, 4]).mean(), floats([1, 2, 3, 4]).std()]);
        out(String(floats([7]).std()));
        var n = 5000, v = [];
        for (var i = 0; i < n; i++) v.push(Math.sin(i * 0.37) * 3 + (i % 11) * 0.01 - 0.2);
        var f = floats(v);
        var back = new Float32Array(n);
        f.getSamples(0, back);
        out(Array.prototype.slice.call(back));
        out([f.mean(), f.std()]);
    """)
    v = values(r)
    assert v[0][0] == 2.5
    assert abs(v[0][1] - math.sqrt(5 / 3)) < 1e-12
    assert v[1] == "NaN"
    x = np.array(v[2], dtype=np.float64)
    assert abs(v[3][0] - x.mean()) < 1e-12
    assert abs(v[3][1] - x.std(ddof=1)) < 1e-12


def test_get_and_set_samples():
    r = run("""
        var f = floats([1, 2, 3, 4, 5]);
        var all = new Float32Array([9, 8, 7, 6, 5]);
        out([f.setSamples(0, all), f.setSamples(1, all)]);
        var b16 = new Float32Array([-1, -1, -1, -1]);
        out(f.getSamples(3, b16));
        out(Array.prototype.slice.call(b16));
        var b8 = new Float32Array(2);
        out([f.getSamples(-1, b8), b8[0], b8[1]]);
        out(f.setSamples(-1, new Float32Array([100, 200])));
        var got = new Float32Array(5); f.getSamples(0, got);
        out(Array.prototype.slice.call(got));
        out([f.getSamples(0, [1]), f.getSamples(0, new Uint8Array(3)), f.setSamples(4, new Float32Array(2))]);
        out(new FloatData("e").getSamples(0, new Float32Array(2)));
        out(f.getSamples(0, new Uint8Array(new ArrayBuffer(9), 1, 8)));
    """)
    assert values(r) == [[5, 0], 4, [6, 5, -1, -1], [2, 0, 9], 2, [200, 8, 7, 6, 5], [0, 0, 0], 0, 2]


def test_to_iq():
    r = run("""
        var f = floats([0.5, -1], 48000.9);
        var iq = f.toIQ();
        var b = new Float32Array(4); iq.getSamples(0, b);
        out([iq.getLength(), iq.getChannelCount(), iq.getSampleRate(), iq.getCenterFrequency(),
             iq.getTimestamp(), Array.prototype.slice.call(b)]);
        out(new FloatData("none").toIQ().getLength());
        var back = iq.getReal();
        out([back.getLength(), back.getSampleRate(), back.mean()]);
    """)
    assert values(r) == [[2, 1, 48000, 0, 0, [0.5, 0.5, -1, -1]], 0, [2, 48000, -0.25]]


def test_wav_files_read_back_with_the_wave_module(tmp_path):
    r = run("""
        var n = 1000, v = [];
        for (var i = 0; i < n; i++) v.push(0.8 * Math.sin(2 * Math.PI * 440 * i / 8000));
        v[10] = 5; v[11] = -5; v[12] = 1; v[13] = -1;
        var f = floats(v, 8000.9);
        out(f.saveToFile("tone.wav"));
        var back = new Float32Array(n); f.getSamples(0, back);
        out(Array.prototype.slice.call(back));
        var iq = new IQData(); iq.setLength(3); iq.setSamples(0, new Float32Array([0, 0.25, 0, -0.5, 0, 0.75]));
        iq.setSampleRate(22050);
        out(iq.getImag().saveToFile("imag.wav"));
        out(f.saveToFile("no-such-dir/x.wav"));
        var silent = floats([0.1, 0.2]);
        out(silent.saveToFile("norate.wav"));
        out(new FloatData("empty").saveToFile("empty.wav"));
        out([typeof f.saveToFile(), typeof f.saveToFile(42), typeof f.saveToFile("")]);
    """, folder=str(tmp_path))
    v = values(r)
    assert v[0] is True
    x = np.array(v[1])
    assert v[2:] == [True, False, False, False, ["undefined", "undefined", "undefined"]]
    assert sorted(os.listdir(tmp_path)) == ["boot.js", "imag.wav", "tone.wav"]
    assert "cannot open file for writing" in r.err

    with wave.open(str(tmp_path / "tone.wav")) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (1, 2, 8000, 1000)
        pcm = np.frombuffer(w.readframes(1000), dtype="<i2").astype(np.float64)
    # Full scale is 32767 or 32768 per unit depending on the library's
    # convention; within one step of either, and beyond full scale clipped.
    inside = np.abs(x) <= 1
    assert np.all(np.minimum(np.abs(pcm[inside] - x[inside] * 32767), np.abs(pcm[inside] - x[inside] * 32768)) <= 1)
    assert pcm[10] == 32767 and pcm[11] <= -32767
    assert pcm[12] >= 32766 and pcm[13] <= -32766

    with wave.open(str(tmp_path / "imag.wav")) as w:
        assert (w.getnchannels(), w.getframerate(), w.getnframes()) == (1, 22050, 3)
        pcm = np.frombuffer(w.readframes(3), dtype="<i2")
    assert abs(pcm[0] - 0.25 * 32767) <= 9 and abs(pcm[1] + 0.5 * 32767) <= 17 and abs(pcm[2] - 0.75 * 32767) <= 25
