"""JSRadio captures on SoapySDR receivers of our test module "tavextest"
(SOAPY_SDR_PLUGIN_PATH), which plays numpy recordings: direct captures,
captures cut out of a stream another user runs, sub-bands, multi-captures."""
import base64
import json

import numpy as np
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function b64(iq) {
    var f = new Float32Array(2 * iq.getLength());
    iq.getSamples(0, f);
    print("B64:" + Duktape.enc('base64', f));
}
"""


def run(script, tmp_path):
    r = run_script(PRELUDE + script, timeout=60)
    assert r.rc == 0, r.err
    log = tmp_path / "calls.log"
    return r, (log.read_text().splitlines() if log.exists() else [])


def query(tmp_path, rec, extra=""):
    path = tmp_path / "rec.cf32"
    rec.astype(np.complex64).tofile(path)
    return "driver=tavextest,log=%s,format=CF32,native=CF32,file=%s%s" % (tmp_path / "calls.log", path, extra)


def values(r):
    """The out() values, the sample lines left out."""
    return [l if l.startswith("ERR:") or l == "undefined" else json.loads(l)
            for l in r.lines() if not l.startswith("B64:")]


def samples(r):
    return [np.frombuffer(base64.b64decode(l[4:]), np.float32).view(np.complex64)
            for l in r.lines() if l.startswith("B64:")]


def noise(n, seed):
    g = np.random.default_rng(seed)
    return (g.standard_normal(n) + 1j * g.standard_normal(n)) * 0.3


def test_capture_on_an_idle_receiver_is_the_recording(tmp_path):
    rec = noise(300000, 1)
    r, calls = run("""
        var r = Soapy.makeDevice({query: "%s"});
        var c = r.Capture(100000);
        out([c.getLength(), c.getSampleRate(), c.getCenterFrequency(), r.isAvailable()]);
        b64(c);
        b64(r.CaptureAllChannels(1000));
        out([r.Capture(0), r.Capture(-5), r.CaptureAllChannels(0)]);
        err(function () { r.Capture(); });
        err(function () { r.Capture(1, 2); });
        err(function () { r.CaptureAllChannels(); });
        err(function () { r.CaptureAllChannels(1000, 1); });
    """ % query(tmp_path, rec, ",serial=idle"), tmp_path)
    v = values(r)
    assert v[0] == [100000, 2000000, 100, True]
    got = samples(r)
    assert np.array_equal(got[0], rec[:100000].astype(np.complex64))
    assert np.array_equal(got[1], rec[:1000].astype(np.complex64))
    assert [x for x in v if not isinstance(x, str) or not x.startswith("B64")][1:] == [
        [None, None, None],
        "ERR:JSRadio::Capture() error check parameters.",
        "ERR:JSRadio::Capture() error check parameters.",
        "ERR:JSRadio::CaptureAllChannels() error check parameters.",
        "ERR:JSRadio::CaptureAllChannels() error check parameters."]
    # Only the two captures reached the hardware.
    assert calls.count("setupStream CF32") == 2


def test_capture_while_a_queue_streams_goes_through_the_hub(tmp_path):
    n = 1000000
    rec = noise(n, 2)
    r, _ = run("""
        var radio = Soapy.makeDevice({query: "%s"});
        var q = Queues.create("rx");
        out(q.readFromRx(radio, {frequency: 433.92, sample_rate: 2048000}));
        q.dequeue(true);
        out(radio.isAvailable());
        for (var i = 0; i < 2; i++) {
            var c = radio.Capture(100000);
            out([c.getLength(), c.getSampleRate(), c.getCenterFrequency()]);
            b64(c);
        }
        var after = [];
        for (var i = 0; i < 2; i++) after.push(q.dequeue(true).getLength());
        out(after);
        out(q.stop());
    """ % query(tmp_path, rec, ",serial=hub,paced=1,loop=1"), tmp_path)
    v = values(r)
    assert v[:2] == [True, False]
    assert v[2] == v[3] == [100000, 2048000, 433.92]
    assert v[4] == [409600, 409600] and v[5] is True
    cpx = rec.astype(np.complex64)
    for got in samples(r):
        # A run of the looping recording that starts where a stream block starts.
        start = int(np.flatnonzero(cpx == got[0])[0])
        assert any(k * 409600 % n == start for k in range(200))
        want = np.take(cpx, np.arange(start, start + len(got)), mode="wrap")
        assert np.array_equal(got, want)


def tone(n, rate, *offsets):
    t = np.arange(n)
    return sum(0.4 * np.exp(2j * np.pi * f / rate * t) for f in offsets)


def test_sub_band_decimates_and_brings_the_offset_to_dc(tmp_path):
    rate = 2400000
    rec = tone(1 << 18, rate, 200000, -500000)
    r, _ = run("""
        var r = Soapy.makeDevice({query: "%s"});
        out(r.setRxSampleRate(2400000));
        out([r.captureSubBand(1000, 0, 0), r.captureSubBand(1000, 0, 2400000)]);
        var s = r.captureSubBand(4096, 200000, 300000);
        out([s.getLength(), s.getSampleRate(), s.getCenterFrequency()]);
        b64(s);
        var w = r.captureSubBand(2000, 0, 700000);
        out([w.getLength(), w.getSampleRate()]);
        out([r.captureSubBand(0, 0, 300000), r.captureSubBand(-3, 0, 300000)]);
    """ % query(tmp_path, rec, ",serial=sub"), tmp_path)
    v = values(r)
    assert v == [True, [None, None], [4096, 300000, 100.2], [2000, 800000], [None, None]]
    assert r.err.count("Error : in captureSubBand() : 0 Hz is not possible, device sample rate is 2400000)\n") == 1
    assert r.err.count("Error : in captureSubBand() : 2400000 Hz is not possible, "
                       "device sample rate is 2400000)\n") == 1
    assert r.err.count("Warning : in captureSubBand()") == 1
    assert ("Warning : in captureSubBand() : 700000 Hz is not possible, capture will be 800000 Hz "
            "(using decimation by 3)\n") in r.err
    s = samples(r)[0]
    spectrum = np.abs(np.fft.fft(s))
    assert np.argmax(spectrum) == 0
    # The tone at -500 kHz is far outside the 300 kHz band: gone.
    assert spectrum[0] > 100 * np.delete(spectrum, 0).max()


def test_multi_capture_one_block_per_valid_element(tmp_path):
    r, calls = run("""
        var r = Soapy.makeDevice({query: "%s"});
        var got = r.multiCapture([{center_freq_mhz: 100, samples: 20000, samplerate: 1000000},
                                  {center_freq_mhz: 200, samplerate: 1000000},
                                  {center_freq_mhz: 300, samples: 5000}]);
        out(got.length);
        out(got.map(function (b) { return [b.getLength(), b.getCenterFrequency(), b.getSampleRate()]; }));
        out([r.multiCapture(), r.multiCapture(5), r.multiCapture({})]);
        out(r.multiTXRX([{rx_center_freq_mhz: 100, rx_samples: 1000}]));
        out([r.multiTXRX(), r.multiTXRX("x")]);
    """ % query(tmp_path, noise(70000, 3), ",serial=multi,format=CS16,native=CS16"), tmp_path)
    assert values(r) == [2, [[32768, 100, 1000000], [32768, 300, 1000000]], [None, None, None], [], [None, None]]
    assert "setFrequency 100000000" in calls and "setFrequency 300000000" in calls
    assert "setFrequency 200000000" not in calls
    assert r.err.count("Feature not supported by this radio\n") == 1
