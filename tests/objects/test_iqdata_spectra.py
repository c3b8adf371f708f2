"""IQData analyses against numpy models: power spectra with their peaks, the
CSV spectrum log, the autocorrelation, the FIR filter and the frequency shift."""
import datetime
import struct

import numpy as np

from satref import frozen_env
from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function load(path, rate, mhz) {
    var iq = new IQData();
    iq.loadFromFile(path);
    iq.setSampleRate(rate);
    iq.setCenterFrequency(mhz);
    return iq;
}
function samples(iq, start, n) {
    var a = new Float32Array(2 * n);
    iq.getSamples(start, a);
    return Array.prototype.slice.call(a);
}
"""

TWO_PI = 6.283185307179586
SILENCE_DB = -160.0  # the level of a bin without power, as DSP.powerFFT gives it


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def window(n):
    i = np.arange(n)
    return (0.4265907136715391 - 0.4965606190885641 * np.cos(TWO_PI * i / n)
            + 0.07684866723989682 * np.cos(2 * TWO_PI * i / n))


def r3(v):
    return np.trunc(np.float32(v) * np.float32(1000)) / 1000


def r5(v):
    return np.trunc(np.asarray(v, dtype=np.float32) * np.float32(100000)).astype(np.float64) / 100000


def model_spectrum(x, n, samples=0):
    """Averages, max and min holds in bin order, and the segment count."""
    w = window(n)
    used = samples if 0 < samples < len(x) else len(x)
    avg, mx, mn = np.zeros(n), np.full(n, -200.0, np.float32), np.full(n, 200.0, np.float32)
    order = np.r_[n // 2:n, 0:n // 2]
    segs = 0
    for start in range(0, used, n):
        seg = x[start:min(start + n, used)]
        buf = np.zeros(n, np.complex128)
        buf[:len(seg)] = ((seg.real.astype(np.float64) * w[:len(seg)]).astype(np.float32)
                          + 1j * (seg.imag.astype(np.float64) * w[:len(seg)]).astype(np.float32))
        m = np.abs(np.fft.fft(buf))[order]
        with np.errstate(divide="ignore"):
            d = 20 * np.log10(m * (1 / n))
        d[m == 0] = SILENCE_DB
        avg += d.astype(np.float32)
        mx = np.maximum(mx, d.astype(np.float32))
        mn = np.minimum(mn, d.astype(np.float32))
        segs += 1
    return avg / segs, mx, mn, segs


def model_peaks(x, start, step, factor):
    n = len(x)
    s = np.zeros(n, np.float32)
    s[0], s[1] = x[0], (x[0] + x[1] + x[2]) / 3
    for i in range(2, n - 2):
        s[i] = (x[i - 2] + x[i - 1] + x[i] + x[i + 1] + x[i + 2]) / 5
    r = np.array([np.float32(abs(x[i] - s[i])) for i in range(2, n - 2)], np.float32)
    mean = r.astype(np.float64).sum() / (n - 4)
    sigma = np.sqrt(sum(float(np.float32(abs(v - mean))) ** 2 for v in r) / (n - 3))
    peaks = [e for e in range(3, n - 3)
             if abs(x[e] - s[e]) >= 2.5 * sigma and abs(x[e] - s[e]) > 0 and x[e] >= x[e - 1] and x[e] >= x[e + 1]]
    peaks.sort(key=lambda e: -x[e])
    out, seen = [], set()
    for e in peaks:
        if x[e] not in seen:
            seen.add(x[e])
            out.append(e)
    return [{"frequency": float(r5(np.float32(start + e * step) / factor)), "value": float(r5(x[e])), "index": e}
            for e in out]


def tone(n, hz, rate, noise=0.0, seed=0):
    x = np.exp(2j * np.pi * hz * np.arange(n) / rate)
    if noise:
        rng = np.random.default_rng(seed)
        x = x + noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


def sdr(centre, ts, rate, channels, payload, fix=False, lat=0.0, lon=0.0, alt=0.0):
    length = len(payload) // (8 * channels)
    head = struct.pack("<iqqqIHBffBdddi", 1, centre, ts, rate, length, channels, 0, 1.0, 0.0, int(fix),
                       lat, lon, alt, 2)
    return head + payload + struct.pack("<I", 0)


def test_tone_spectrum_frequencies_peak_and_partial_segments():
    x = tone(4096, 250000, 2048000)
    r = run("""
        var iq = load("x.cf32", 2048000, 100);
        var s = iq.getPowerSpectrum(1024);
        out(Object.keys(s));
        out([s.fft_size, s.sample_rate, s.channel, s.frequencies_factor_to_Hz, s.maxpos,
             s.frequencies.slice(0, 3), s.frequencies[1023]]);
        out([s.spectrum, s.max_hold, s.min_hold, s.minvalue, s.maxvalue, s.average]);
        var p = iq.getPowerSpectrum(1024, -1, 1500);
        out([p.spectrum, p.channel]);
        // Over a weak noise floor the tone stands out of the smoothed curve.
        var n = load("n.cf32", 2048000, 100).getPowerSpectrum(1024);
        out([n.has_peaks, n.peaks[0]]);
        """, files={"x.cf32": x.tobytes(), "n.cf32": tone(4096, 250000, 2048000, noise=1e-3).tobytes()})
    v = values(r)
    assert v[4][0] is True and v[4][1]["index"] == 637
    assert abs(v[4][1]["frequency"] - 0.251) < 1.5e-5  # 5 decimals, truncated in single precision
    assert v[0] == ["data_type", "fft_size", "sample_rate", "channel", "timestamp", "position", "spectrum",
                    "max_hold", "min_hold", "frequencies", "frequencies_factor_to_Hz", "peaks", "has_peaks",
                    "minvalue", "maxvalue", "maxpos", "average"]
    assert v[1][:5] == [1024, 2048000, 0, 1000000, 637]
    assert v[1][5] == [98.976, 98.978, 98.98]
    assert v[1][6] == float(r5((100e6 - 1024000 + 1023 * 2000) / 1e6))
    avg, mx, mn, segs = model_spectrum(x, 1024)
    assert segs == 4
    loud = avg > -100  # below that both are single-precision rounding noise
    spectrum, max_hold, min_hold, lo, hi, mean = v[2]
    assert np.allclose(np.array(spectrum)[loud], r3(avg[loud]), atol=0.005)
    assert np.allclose(np.array(max_hold)[loud], r3(mx[loud]), atol=0.005)
    assert np.allclose(np.array(min_hold)[loud], r3(mn[loud]), atol=0.005)
    assert abs(hi - np.float32(avg.max())) < 1e-3
    avg2, _, _, segs2 = model_spectrum(x, 1024, 1500)
    assert segs2 == 2
    loud2 = avg2 > -100
    assert np.allclose(np.array(v[3][0])[loud2], r3(avg2[loud2]), atol=0.005)
    assert v[3][1] == -1


def test_noisy_spectrum_and_peaks_match_the_model():
    x = tone(256 * 64, 30000, 1000000, noise=0.05, seed=3) + tone(256 * 64, -187500, 1000000) * np.complex64(0.1)
    r = run("""
        var s = load("x.cf32", 1000000, 0.5).getPowerSpectrum(256);
        out([s.spectrum, s.frequencies, s.frequencies_factor_to_Hz, s.peaks, s.average]);
        """, files={"x.cf32": x.astype(np.complex64).tobytes()})
    spectrum, freqs, factor, peaks, mean = values(r)[0]
    avg, _, _, _ = model_spectrum(x.astype(np.complex64), 256)
    assert np.allclose(spectrum, r3(avg), atol=0.005)
    # Centre 500 kHz: kHz.
    assert factor == 1000
    assert freqs[:2] == [0.0, 3.90625]
    want = model_peaks(avg, -500000 + (1000000 / 256) / 2, 1000000 / 256, 1000)
    assert [p["index"] for p in peaks] == [p["index"] for p in want]
    assert peaks == want
    assert abs(mean - np.float32(avg).astype(np.float64).sum() / 256) < 1e-3


def test_silence_reads_the_floor_and_has_no_peak():
    # An all-zero block, and a tone followed by a silent segment: the silent
    # bins read the floor DSP.powerFFT gives, and pull the average down.
    x = np.concatenate([tone(1024, 250000, 2048000, noise=1e-2), np.zeros(1024, np.complex64)])
    r = run("""
        var z = new IQData(); z.setLength(4096); z.setSampleRate(2048000); z.setCenterFrequency(100);
        var s = z.getPowerSpectrum(1024);
        out([s.has_peaks, s.peaks, s.minvalue, s.maxvalue, s.average]);
        out([s.spectrum, s.max_hold, s.min_hold].map(function (a) {
            return a.every(function (v) { return v === -160; }); }));
        var p = DSP.powerFFT(z, 1024, 0, 0), b = new Float32Array(p.getLength());
        p.getSamples(0, b);
        out([b.length, Array.prototype.every.call(b, function (v) { return v === -160; })]);
        out(load("h.cf32", 2048000, 100).getPowerSpectrum(1024).spectrum);
        """, files={"h.cf32": x.tobytes()})
    v = values(r)
    assert v[0] == [False, [], -160, -160, -160]
    assert v[1] == [True, True, True]
    assert v[2] == [3 * 1024, True]  # three spectra end before the last sample
    avg, _, _, segs = model_spectrum(x, 1024)
    assert segs == 2
    # Every bin: the noisy half is far above single-precision noise.
    assert np.all(avg > -140) and np.all(avg < -40)
    assert np.allclose(v[3], r3(avg), atol=0.005)


def test_spectrum_failures_and_sizes():
    r = run("""
        var iq = load("x.cf32", 1000000, 100);
        out(iq.getPowerSpectrum(1024));        // 1000 samples: too short
        out(new IQData().getPowerSpectrum(16));
        var big = load("y.cf32", 1000000, 100);
        out([big.getPowerSpectrum(0).fft_size, big.getPowerSpectrum(-4).maxpos, big.getPowerSpectrum(1024, 1).maxpos,
             big.getPowerSpectrum(1024, -1).maxpos === big.getPowerSpectrum(1024, 0).maxpos]);
        out(big.getPowerSpectrum());
        out(new IQData(4).getPowerSpectrum(1024));
        """, files={"x.cf32": tone(1000, 0, 1).tobytes(), "y.cf32": tone(1024, 1000, 1000000).tobytes()})
    v = values(r)
    empty = {"data_type": "power_spectrum", "fft_size": 1024, "spectrum": [], "max_hold": [], "min_hold": [],
             "frequencies": [], "frequencies_factor_to_Hz": 1, "has_peaks": False, "minvalue": 0, "maxvalue": 0,
             "maxpos": -1, "average": 0, "sample_rate": 1000000, "channel": 0}
    assert {k: v[0][k] for k in empty} == empty
    assert list(v[0]) == ["data_type", "fft_size", "timestamp", "position", "sample_rate", "channel", "spectrum",
                          "max_hold", "min_hold", "frequencies", "frequencies_factor_to_Hz", "has_peaks",
                          "minvalue", "maxvalue", "maxpos", "average"]
    assert v[1]["timestamp"] == 0 and "position" not in v[1] and v[1]["sample_rate"] == 0
    assert v[2] == [1024, -1, -1, True]
    assert v[3:] == ["undefined", "undefined"]


def test_csv_spectrum_golden_lines_under_a_fixed_clock(tmp_path):
    # An impulse: every bin holds the first window value, exactly.
    x = np.zeros(8, np.complex64)
    x[0] = 1
    (tmp_path / "x.sdr").write_bytes(sdr(100000000, 1700000000123, 2000000, 1, x.tobytes(), True, 45.1234567,
                                         7.7654321, 250.25))
    r = run("""
        var iq = new IQData();
        iq.loadFromFile("x.sdr");
        out(iq.CSVSpectrum(8, "s.csv"));
        out(iq.CSVSpectrum(8, "s.csv"));
        out(iq.CSVSpectrum(16, "t.csv"));      // 8 samples: fails, no file
        out(new IQData().CSVSpectrum(8, "u.csv"));
        out(iq.CSVSpectrum(8, "no/folder/v.csv"));
        err(function () { iq.CSVSpectrum(8); });
        err(function () { iq.CSVSpectrum(8, ""); });
        """, folder=str(tmp_path),
        # A frozen wall clock.
        env=dict(frozen_env(datetime.datetime(2026, 3, 4, 5, 6, 7)), TZ="UTC"))
    v = values(r)
    assert v == [True, True, False, False, False, "ERR:IQData::CSVSpectrum( fft_size, filename ) check parameters",
                 "ERR:IQData::CSVSpectrum( fft_size, filename ) check parameters"]
    assert "Cannot write to file [no/folder/v.csv]" in r.err
    assert not (tmp_path / "t.csv").exists() and not (tmp_path / "u.csv").exists()
    d = float(np.float32(20 * np.log10(np.float64(np.float32(window(8)[0])) * (1 / 8))))
    header = ("datenow,sys_timestamp,timestamp,latitude,longitude,altitude,fix,"
              + ",".join("%0.3f" % ((99000000 + i * 250000) / 1e6) for i in range(8)) + "\n")
    line = ('"20260304-050607",1772600767000,1700000000123,45.1234567,7.7654321,250.2,true,'
            + ",".join("%0.3f" % d for _ in range(8)) + "\n")
    assert (tmp_path / "s.csv").read_text() == header + line + line


def model_ac(x, size):
    n = 2 * size
    out = np.zeros(size)
    it = 0
    for pos in range(0, len(x) - size + 1, size):
        buf = np.zeros(n, np.complex128)
        buf[:size] = x[pos:pos + size]
        y = np.fft.ifft(np.abs(np.fft.fft(buf)) ** 2) * n
        out += np.abs(y[:size])
        it += 1
    return out / out[0], out[0], it


def test_autocorrelation_against_the_model_and_its_failures():
    x = tone(1024, 5000, 48000, noise=0.3, seed=5)
    r = run("""
        var iq = load("x.cf32", 48000, 0);
        var a = iq.getAC(256);
        out(Object.keys(a));
        out([a.correlation_size, a.channel, a.iterations, a.time_res_usec, a.ac_factor, a.ac, a.peaks]);
        out([iq.getAC(4), iq.getAC(0), iq.getAC(-9), iq.getAC(2048), iq.getAC(256, 1), iq.getAC()]);
        out(new IQData().getAC(256));
        """, files={"x.cf32": x.tobytes()})
    v = values(r)
    assert v[0] == ["data_type", "correlation_size", "channel", "timestamp", "position", "iterations",
                    "time_res_usec", "ac_factor", "ac", "peaks"]
    size, channel, it, res, factor, ac, peaks = v[1]
    want, want_factor, want_it = model_ac(x, 256)
    assert (size, channel, it, want_it) == (256, 0, 4, 4)
    assert res == 1e6 / 48000
    assert abs(factor - want_factor) < want_factor * 1e-4
    assert ac[0] == 1 and np.allclose(ac, r3(want), atol=0.003)
    assert peaks and all(3 <= p["index"] < 256 for p in peaks)
    assert v[2] == [0, 0, 0, 0, 0, None]  # undefined in an array
    assert v[3] == 0


def test_filter_is_numpy_valid_convolution():
    x = tone(500, 1234, 48000, noise=0.5, seed=9)
    taps = np.sin(np.arange(1, 32)).astype(np.float32)
    r = run("""
        var iq = load("x.cf32", 48000, 0);
        var taps = new Float32Array(%s);
        out(iq.filter(taps));
        out(samples(iq, 0, 500));
        out(iq.filter(new Uint8Array(2)));
        out(iq.filter(new Float32Array(501)));   // more taps than samples: unchanged
        out(samples(iq, 0, 1));
        out(iq.filter(5));
        err(function () { iq.filter(); });
        err(function () { iq.filter(taps, taps); });
        var two = new IQData(); two.setLength(3); two.setSamples(0, new Float32Array([1, 2, 3, 4, 5, 6]));
        out(two.filter(new Float32Array([2])));
        out(samples(two, 0, 3));
        out(new IQData().filter(taps));
        """ % list(map(float, taps)), files={"x.cf32": x.tobytes()})
    v = values(r)
    got = np.array(v[1][0::2]) + 1j * np.array(v[1][1::2])
    want = np.convolve(x.astype(np.complex128), taps.astype(np.float64), "valid")
    assert np.allclose(got[:470], want, atol=1e-4)
    assert not got[470:].any()
    assert v[0] == 1 and v[2:5] == [0, 0, v[1][:2]]
    assert v[5] == 0
    assert v[6:8] == ["ERR:Runtime Error IQData::filter() needs parameters."] * 2
    assert v[8:] == [1, [2, 4, 6, 8, 10, 12], 0]


def model_shift(x, hz, rate):
    w = np.float32(hz * TWO_PI / rate)
    c, s = np.float32(np.cos(w)), np.float32(np.sin(w))
    p, q = np.complex64(1), np.complex64(1)
    out = np.zeros(len(x), np.complex64)
    for k in range(len(x)):
        out[k] = x[k] * p
        p = np.complex64(q * np.complex64(c + 1j * s))
        g = np.float32(1.95 - (float(q.real) ** 2 + float(q.imag) ** 2))
        q = np.complex64(p * g)
    return out


def test_freq_shift_examples_and_model():
    x = tone(300, 100, 1000000, noise=0.2, seed=2)
    r = run("""
        var iq = load("x.cf32", 1000000, 100);
        out(iq.freqShift(1000));
        out([iq.getCenterFrequency(), samples(iq, 0, 300)]);
        var still = load("x.cf32", 1000000, 0);
        still.setSampleRate(0);
        out([still.freqShift(1000), still.getCenterFrequency(), samples(still, 0, 1)]);
        var odd = load("x.cf32", 1000000, 123.456789);
        odd.freqShift(1);
        out(odd.getCenterFrequency() * 1e6);
        out([new IQData().freqShift(5.5), new IQData(2).freqShift(3), iq.freqShift(0.1)]);
        err(function () { iq.freqShift("5"); });
        """, files={"x.cf32": x.tobytes()})
    v = values(r)
    assert v[0] == 1000
    assert v[1][0] == 100.001
    got = np.array(v[1][1][0::2]) + 1j * np.array(v[1][1][1::2])
    assert np.allclose(got, model_shift(x, 1000, 1000000), atol=2e-5)
    assert v[2] == [1000, 0, [float(x[0].real), float(x[0].imag)]]
    assert round(v[3]) == 123456790
    assert v[4] == [5.5, 0, float(np.float32(0.1))]
    assert v[5].startswith("ERR:TypeError")


def test_freq_shift_without_a_finite_value_moves_nothing():
    x = tone(300, 100, 1000000, noise=0.2, seed=3)
    r = run("""
        var iq = load("x.cf32", 1000000, 100);
        var before = samples(iq, 0, 100);
        [NaN, Infinity, -Infinity, 1e40, -1e300].forEach(function (hz) {
            out([iq.freqShift(hz), iq.getCenterFrequency(), samples(iq, 0, 100) + "" == before + ""]);
        });
        """, files={"x.cf32": x.tobytes()})
    assert values(r) == [[0, 100, True]] * 5
