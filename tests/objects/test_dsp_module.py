"""Script module DSP through the program: shapes, metadata and levels of
every function against numpy, and every error text of the module."""
import json

import numpy as np
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function iqOf(list, rate, centreMHz) {
    var q = new IQData("in");
    q.setLength(list.length / 2);
    if (list.length) q.setSamples(0, new Float32Array(list));
    q.setSampleRate(rate);
    if (centreMHz) q.setCenterFrequency(centreMHz);
    return q;
}
function iqSamples(q) {
    var b = new Float32Array(q.getLength() * 2);
    if (b.length) q.getSamples(0, b);
    return Array.prototype.slice.call(b);
}
function floats(f) {
    var b = new Float32Array(f.getLength());
    if (b.length) f.getSamples(0, b);
    return Array.prototype.slice.call(b);
}
"""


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


def blackman(n):
    i = np.arange(n)
    return (0.4265907136715391 - 0.4965606190885641 * np.cos(2 * np.pi * i / n)
            + 0.07684866723989682 * np.cos(4 * np.pi * i / n))


def test_module_shape():
    got = run("""
        out(Object.keys(DSP));
        out(DSP.FLAG_VERSION);
    """)
    assert got[0] == ["tone", "shift", "square", "quadric", "filter", "powerFFT", "resample", "decompose",
                      "fmdemod", "rmsprofile", "matchedfilter", "offset", "noiseTest", "musicDOA", "FLAG_VERSION"]
    assert got[1] == 0.1


def test_generation_and_transforms():
    got = run("""
        var t = DSP.tone(1000, 48000, 48000);
        t.setCenterFrequency(100);
        out([t.getLength(), t.getSampleRate(), t.getChannelCount()]);
        var s = DSP.shift(t, -1000);
        var v = iqSamples(s);
        out([s.getLength(), s.getCenterFrequency(), s.getTimestamp() === t.getTimestamp()]);
        out([v[2000], v[2001], v[40000], v[40001]]);
        var sq = DSP.square(t), q4 = DSP.quadric(t);
        out([sq.getTimestamp(), q4.getTimestamp() === t.getTimestamp(), sq.getCenterFrequency()]);
        out([DSP.offset(sq), DSP.offset(q4), DSP.offset(t), DSP.offset(DSP.tone(0, 4800, 48000))]);
        var f = floats(DSP.fmdemod(t));
        out([f.length, Math.min.apply(null, f.slice(1)), Math.max.apply(null, f.slice(1))]);
        var r = DSP.rmsprofile(t, 480);
        var rv = floats(r);
        out([rv.length, Math.max.apply(null, rv.map(Math.abs)) < 1e-4, r.getSampleRate()]);
        out(DSP.rmsprofile(t, 100000).getLength());
        var h = DSP.resample(t, 0.5);
        out([h.getLength(), h.getSampleRate(), DSP.resample(t, -2).getSampleRate()]);
        out(DSP.resample(DSP.tone(1000, 30000, 48000), 0.5).getLength());
        out([DSP.tone(0, 3, 48000, 0.5).getLength(), iqSamples(DSP.tone(0, 3, 48000, 0.5)),
             iqSamples(DSP.tone(0, 2, 48000, -1)), DSP.tone(5, -4, 48000).getLength()]);
    """)
    assert got[0] == [48000, 48000, 1]
    # shift to 0 Hz: constant phase, amplitude about sqrt(0.95)
    a, b = complex(got[2][0], got[2][1]), complex(got[2][2], got[2][3])
    assert abs(abs(a) - np.sqrt(0.95)) < 1e-3 and abs(np.angle(a / b)) < 1e-3
    assert got[1][:2] == [48000, 100] and got[1][2]
    assert got[3][0] == 0 and got[3][1] and got[3][2] == 100
    assert abs(got[4][0] - 2000) < 5 and abs(got[4][1] - 4000) < 5 and abs(got[4][2] - 1000) < 5
    assert got[4][3] == 0
    assert got[5][0] == 48000
    assert abs(got[5][1] + 1000 / 48000) < 1e-5 and abs(got[5][2] + 1000 / 48000) < 1e-5
    assert got[6] == [100, True, 100]
    assert got[7] == 0
    assert abs(got[8][0] - 24000) <= 2 and got[8][1] == 24000 and got[8][2] == 96000
    assert abs(got[9] - 15000) <= 2
    assert got[10] == [3, [0.5, 0, 0.5, 0, 0.5, 0], [0, 0, 0, 0], 0]


def test_tone_is_named_tone():
    r = run_ok(PRELUDE + "DSP.tone(1000, 10, 48000).dump();")
    assert any("tone" in l for l in r.lines())


def test_noise_test_and_offset_of_pushed_samples():
    got = run("""
        out(DSP.noiseTest(iqOf(%s, 48000)));
        out(DSP.noiseTest(DSP.tone(1000, 4096, 48000)));
    """ % interleaved(noise(4096, 5)))
    assert got[0] < 10 and got[1] > 80


@pytest.mark.parametrize("n,size,start,overlap,spectra", [
    (2048, 1024, 0, 0, 1), (2049, 1024, 0, 0, 2), (4096, 256, 100, 128, 30), (4096, 512, -5, 600, 7),
])
def test_power_fft_rows_equal_numpy(n, size, start, overlap, spectra):
    x = noise(n, 9, 0.1) + np.exp(2j * np.pi * 0.1 * np.arange(n)).astype(np.complex64)
    got = run("""
        var p = DSP.powerFFT(iqOf(%s, 48000), %d, %d, %d);
        out([p.getLength(), p.getSampleRate()]);
        out(floats(p));
    """ % (interleaved(x), size, start, overlap))
    assert got[0] == [spectra * size, 48000]
    w = blackman(size)
    hop = size - (overlap if 0 <= overlap < size else 0)
    s0 = max(0, start)
    rows = []
    for s in range(spectra):
        v = np.abs(np.fft.fft(x[s0 + s * hop:s0 + s * hop + size].astype(np.complex128) * w)) / size
        rows.append(20 * np.log10(np.concatenate([v[size // 2:], v[:size // 2]])))
    assert np.max(np.abs(np.array(got[1]) - np.concatenate(rows))) < 0.01


def test_power_fft_levels():
    got = run("""
        var z = iqOf([], 1000); z.setLength(2048);
        var v = floats(DSP.powerFFT(z, 1024, 0, 0));
        out([v.length, v.every(function (x) { return x === -160; })]);
        var t = DSP.powerFFT(DSP.tone(37 * 48000 / 1024, 2048, 48000), 1024, 0, 0);
        out(floats(t)[37 + 512]);
    """)
    assert got[0] == [1024, True]
    assert abs(got[1] - 20 * np.log10(0.4265907136715391)) < 0.01


def test_filter_shifts_decimates_and_mixes_in_place():
    got = run("""
        var x = DSP.tone(25000, 20000, 250000);
        x.setCenterFrequency(100);
        var y = DSP.filter(x, 12500, 4, 25000);
        out([y.getSampleRate(), y.getCenterFrequency(), y.getLength() < 5000, y.getLength() > 2000]);
        var v = iqSamples(x);
        out([v[10000], v[10001], v[12000], v[12001]]);
        var z = DSP.filter(DSP.tone(-25000, 20000, 250000), 12500, 4, -25000);
        out([z.getSampleRate(), z.getLength() > 2000]);
        x.setCenterFrequency(100);
        out(DSP.filter(x, 12500, 4, -25000).getCenterFrequency());
        out([DSP.filter(x, 12500, 0).getSampleRate(), DSP.filter(x, 12500).getLength() > 15000]);
    """)
    assert got[0] == [62500, 100.025, True, True]
    a, b = complex(got[1][0], got[1][1]), complex(got[1][2], got[1][3])
    assert abs(abs(a) - np.sqrt(0.95)) < 1e-3 and abs(np.angle(a / b)) < 1e-3  # now at 0 Hz
    assert got[2] == [62500, True]
    assert got[3] == 99.975
    assert got[4] == [250000, True]


def test_decompose():
    got = run("""
        var x = DSP.tone(0, 8000, 800000);
        x.setCenterFrequency(100);
        var d = DSP.decompose(x, 8);
        out([Array.isArray(d), d.length]);
        out(d.map(function (b) { return [b.getLength(), b.getSampleRate(), b.getCenterFrequency()]; }));
        out([DSP.decompose(DSP.tone(0, 120, 800000), 8), DSP.decompose(x, 0), DSP.decompose(x),
             DSP.decompose(x, 8, 50000).length, DSP.decompose(x, 40).length]);
    """)
    assert got[0] == [True, 8]
    assert got[1] == [[960, 100000, round(100 + (-350 + 100 * k) / 1000, 6)] for k in range(8)]
    assert got[2] == [None, None, None, 8, 40]


def test_matched_filter_finds_inserted_references():
    ref = noise(256, 21)
    x = noise(8192, 22, 0.05)
    for p in (1000, 5000):
        x[p:p + 256] += ref
    got = run("""
        var r = iqOf(%s, 48000), x = iqOf(%s, 48000);
        out(DSP.matchedfilter(x, r));
        var e = new IQData("e"); e.setAttribute("{}");
        out(DSP.matchedfilter(e, r));
        out([DSP.matchedfilter(x, 5), DSP.matchedfilter(x), DSP.matchedfilter(x, new IQData())]);
        out(DSP.matchedfilter(x, r, 1000).detection_count >= 2);
    """ % (interleaved(ref), interleaved(x)))
    assert got[0]["detection_count"] == 2 and got[0]["detections"] == [1000, 5000]
    assert list(got[0].keys()) == ["detection_count", "detections"]
    assert got[1] == {"detection_count": -1, "detections": []}
    assert got[2] == [None, None, None]
    assert got[3] is True


def test_music_doa_checks_and_shape():
    got = run("""
        var one = DSP.tone(1000, 100, 48000); one.setCenterFrequency(100);
        err(function () { DSP.musicDOA(one, 0.5); });
        var two = new IQData("two"); two.setLength(100, 2);
        err(function () { DSP.musicDOA(two, 0.5); });
        two.setCenterFrequency(100);
        err(function () { DSP.musicDOA(two, 0); });
        out([DSP.musicDOA(new IQData(), 1), DSP.musicDOA(5, 1), DSP.musicDOA(two)]);
        var r = DSP.musicDOA(two, 1.5);
        out(Object.keys(r));
        out([r.data_type, r.center_frequency_mhz, r.doa_estimation.length, r.doa_estimation[0].angle,
             r.doa_estimation[179].angle, Object.keys(r.doa_estimation[0]), Object.keys(r.position)]);
    """)
    assert got[:3] == ["ERR:DSP.musicDOA() a double channel IQ is required",
                       "ERR:DSP.musicDOA() central frequency cannot be 0",
                       "ERR:DSP.musicDOA() spacing between elements is required"]
    assert got[3] == [0, 0, None]
    assert got[4] == ["data_type", "timestamp", "sample_rate", "center_frequency_mhz", "doa_deg", "doa_estimation",
                      "position"]
    assert got[5][:3] == ["music_doa", 100, 180]
    assert abs(got[5][3] + 90) < 1e-4 and abs(got[5][4] - 89) < 1e-4
    assert got[5][5:] == [["value", "angle"], ["gps_fix", "latitude_N", "longitude_E", "altitude"]]


def test_refusals_give_undefined():
    got = run("""
        var t = DSP.tone(1000, 480, 48000), e = new IQData();
        out([DSP.tone(1, 2), DSP.shift(t), DSP.square(), DSP.quadric(), DSP.fmdemod(), DSP.offset(),
             DSP.rmsprofile(t), DSP.rmsprofile(t, 0), DSP.resample(t, 1e-7), DSP.noiseTest(),
             DSP.filter(t), DSP.filter(5, 1000)].map(String));
        out([DSP.shift(e, 5), DSP.square(e), DSP.fmdemod(e), DSP.rmsprofile(e, 4), DSP.resample(e, 2),
             DSP.noiseTest(e), DSP.filter(e, 1000), DSP.powerFFT(e, 64, 0, 0), DSP.powerFFT(5, 64, 0, 0)].map(String));
        out([DSP.offset(e), DSP.offset(5)]);
        var z = DSP.shift(DSP.tone(5, 0, 48000), 5);
        out([z instanceof IQData, z.getLength()]);
    """)
    assert got[0] == ["undefined"] * 12
    assert got[1] == ["undefined"] * 9
    assert got[2] == [0, 0]
    assert got[3] == [True, 0]


def test_arguments_that_change_or_free_the_input():
    # Arguments are converted before the input block is read: a valueOf that
    # shrinks or frees the input is seen, never a stale block.
    got = run("""
        var t = DSP.tone(1000, 4800, 48000);
        out(DSP.shift(t, {valueOf: function () { t.setLength(10); return 5; }}).getLength());
        t = DSP.tone(1000, 4800, 48000);
        out(DSP.powerFFT(t, {valueOf: function () { t.setLength(600); return 256; }}, 0, 0).getLength());
        t = DSP.tone(1000, 4800, 48000);
        out(String(DSP.filter(t, {valueOf: function () { Duktape.fin(t)(t); return 1000; }})));
        t = DSP.tone(1000, 4800, 48000);
        out(String(DSP.decompose(t, {valueOf: function () { Duktape.fin(t)(t); return 8; }})));
        t = DSP.tone(1000, 4800, 48000);
        var f = new JFir("h");
        out(f.configure({get fft_size() { Duktape.fin(f)(f); return 512; }}));
        out(String(f.getAvailable === undefined));
        var a = new JFFTAccumulator("h");
        out(a.configure({get fft_size() { Duktape.fin(a)(a); return 64; }, accumulate: 1}));
        out([DSP.tone(NaN, 3, NaN).getLength(), DSP.tone(1e300, 2, 1e-300).getLength(),
             String(DSP.rmsprofile(t, NaN)), DSP.offset(t, 0, {valueOf: function () { return 0; }})]);
        Duktape.gc();
        out("end");
    """)
    assert got[:4] == [10, 256 * 2, "undefined", "undefined"]
    assert got[4] is True and got[5] == "false"
    assert got[6] is True
    assert got[7][:3] == [3, 2, "undefined"]
    assert got[-1] == "end"
