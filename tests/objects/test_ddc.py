"""Script classes DDC, NBFM and AMPModem as scripts use them: the channel a
DDC cuts, its edge cases, the modems alone and inside a DDC, against numpy;
and the error texts of every class of the down-converter family, one table."""
import math

import numpy as np

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// n samples at `rate` of a tone at hz (amplitude amp), centre 145.8 MHz.
function tone(n, rate, hz, amp) {
    var iq = new IQData("t");
    iq.setLength(n);
    iq.setSampleRate(rate);
    iq.setCenterFrequency(145.8);
    var a = new Float32Array(2 * n), w = 2 * Math.PI * hz / rate;
    if (amp === undefined) amp = 1;
    for (var i = 0; i < n; i++) { a[2 * i] = amp * Math.cos(w * i); a[2 * i + 1] = amp * Math.sin(w * i); }
    iq.setSamples(0, a);
    return iq;
}
function samples(iq) {
    var a = new Float32Array(2 * iq.getLength());
    iq.getSamples(0, a);
    return Array.prototype.slice.call(a);
}
function floats(v, rate) {
    var f = new FloatData("f");
    f.setLength(v.length);
    f.setSamples(0, new Float32Array(v));
    f.setSampleRate(rate);
    return f;
}
function floatValues(f) {
    var a = new Float32Array(f.getLength());
    f.getSamples(0, a);
    return Array.prototype.slice.call(a);
}
// Every block a DDC holds: [count, rate, centre MHz] and the samples joined.
function drain(d) {
    var all = [], info = [];
    for (;;) {
        var o = d.read();
        if (o.getLength() === 0) break;
        info.push([o.getLength(), o.getSampleRate(), o.getCenterFrequency()]);
        all = all.concat(samples(o));
    }
    return {info: info, iq: all};
}
"""


def run(script, **kw):
    # The scripts build their signals sample by sample: half a minute or
    # more each under a sanitizer, longer on a loaded machine.
    kw.setdefault("timeout", 240)
    return run_ok(PRELUDE + script, **kw)


def cpx(v):
    a = np.asarray(v, dtype=np.float64)
    return a[0::2] + 1j * a[1::2]


def test_channel_is_cut_shifted_and_decimated():
    r = run("""
        var d = new DDC("chan");
        out([d.getRMS(), d.setCenter(25000), d.setOutBandwidth(48000)]);
        var iq = tone(480000, 2400000, 25000);
        var before = samples(iq).slice(0, 20);
        out(d.write(iq));
        var after = samples(iq).slice(0, 20);
        out(before.some(function (v, i) { return Math.abs(v - after[i]) > 1e-3; }));
        var r = drain(d);
        out(r.info);
        out(r.iq.slice(r.iq.length - 4000));
        out([d.getRMS(), d.setCenter(25000), d.setCenter(1200000), d.setCenter(-1199999)]);
    """)
    v = values(r)
    assert v[0] == [-140, False, True]
    assert v[1] is True
    assert v[2] is True  # the written block was mixed in place
    info = v[3]
    assert info and all(b[1] == 48000 and abs(b[2] - 145.825) < 1e-9 for b in info)
    # The tone sits at 0 Hz: a constant phase, about the mixer's 0.975 gain.
    x = cpx(v[4])
    steps = np.angle(x[1:] * np.conj(x[:-1]))
    assert abs(np.mean(steps)) * 48000 / (2 * math.pi) < 1
    assert abs(np.mean(np.abs(x)) - 0.975) < 0.03
    assert abs(v[5][0] - 20 * math.log10(0.975)) < 0.5
    assert v[5][1:] == [True, False, True]


def test_edge_cases():
    r = run("""
        var d = new DDC();
        var iq = tone(1000, 2400000, 0);
        out([d.write(iq), d.read().getLength()]);
        out([d.setOutBandwidth(0), d.setOutBandwidth(-5), d.setOutBandwidth("48000"),
             d.setOutBandwidth(NaN), d.setOutBandwidth(), d.setOutBandwidth(1)]);
        out(d.write(tone(1000, 2400000, 0)));
        // Same rate in and out: one block per write, as long as the write.
        var p = new DDC();
        out(p.setOutBandwidth(250000.7));
        var lens = [];
        [262144, 1000, 77777].forEach(function (n) {
            p.write(tone(n, 250000, 1000));
            var o = p.read();
            lens.push([o.getLength(), o.getSampleRate(), p.read().getLength()]);
        });
        out(lens);
        // Channel 2 of three is processed, channel 3 does not exist.
        var m = new IQData();
        m.setLength(1000, 3);
        m.setSampleRate(250000);
        out([p.write(m, 3), p.write(m, 2), p.read().getLength()]);
        // Squelch on silence.
        var s = new DDC();
        s.setOutBandwidth(48000);
        out(s.setSquelchLevel(-60, true));
        var z = new IQData(); z.setLength(300000); z.setSampleRate(2400000);
        out([s.write(z), s.read().getLength(), String(s.getRMS())]);
        // Twenty blocks waiting: refused.
        var q = new DDC("q");
        q.setOutBandwidth(250000);
        var w = [];
        for (var i = 0; i < 21; i++) w.push(q.write(tone(100, 250000, 0)));
        out(w);
        out(q.reset());
        out(q.read().getLength());
    """)
    v = values(r)
    assert v[0] == [False, 0]
    assert v[1] == [False, False, False, False, False, True]
    assert v[2] is False
    assert v[3] is True
    assert v[4] == [[262144, 250000, 0], [1000, 250000, 0], [77777, 250000, 0]]
    assert v[5] == [False, True, 1000]
    assert v[6] is True
    assert v[7] == [True, 0, "-Infinity"]
    assert v[8] == [True] * 20 + [False]
    assert v[9] == "undefined"
    assert v[10] == 0


def test_overflow_drops_the_surplus_aloud():
    r = run("""
        var d = new DDC("big");
        d.setOutBandwidth(250000);
        var iq = new IQData(); iq.setLength(262144 * 22); iq.setSampleRate(250000);
        out(d.write(iq));
        var n = 0;
        while (d.read().getLength() > 0) n++;
        out(n);
    """)
    assert values(r) == [True, 20]
    line = ("DDC(big) : outqueue is full, one packet [length=262144 samples] dropped.\n"
            "DDC(big) : Reduce length of input packets!!!\n")
    assert r.err.count(line) == 1  # the second drop is held back, counted at the end


def test_fm_through_the_ddc_and_the_nbfm_alone():
    r = run("""
        // FM at +25 kHz, 3 kHz deviation by a 1 kHz tone, at 2.4 MS/s.
        function fm(n) {
            var iq = new IQData(); iq.setLength(n); iq.setSampleRate(2400000);
            var a = new Float32Array(2 * n), ph = 0;
            for (var i = 0; i < n; i++) {
                a[2 * i] = Math.cos(ph); a[2 * i + 1] = Math.sin(ph);
                ph += 2 * Math.PI * (25000 + 3000 * Math.sin(2 * Math.PI * 1000 * i / 2400000)) / 2400000;
            }
            iq.setSamples(0, a);
            return iq;
        }
        function channel(demod) {
            var d = new DDC();
            d.setOutBandwidth(48000); d.setCenter(25000);
            if (demod) out(d.setDemodulator(demod));
            d.write(fm(480000));
            return drain(d).iq;
        }
        var plain = channel(null);
        var idle = channel(new NBFM("idle"));   // never configured: unchanged
        out(plain.length > 1000 && plain.every(function (v, i) { return v === idle[i]; }));
        var n = new NBFM("fm");
        out(n.configure({modulation_index: 3000 / 48000}));
        out(channel(n));

        // The modem alone: constant input, two calls.
        var m = new NBFM("m");
        out(m.configure({}));
        out(samples(m.modulate(floats([0.1, 0.1, 0.1, 0.1, 0.1], 8000))));
        out(samples(m.modulate(floats([0.1, 0.1, 0.1], 8000))));
        // Modulate, then demodulate: the input one sample late.
        var v = [];
        for (var i = 0; i < 300; i++) v.push(0.8 * Math.sin(i / 7));
        var k = new NBFM("k");
        k.configure({modulation_index: 0.3});
        var back = k.demodulate(k.modulate(floats(v, 48000)));
        out([back.getSampleRate(), floatValues(back)]);
        // Interpolation multiplies samples and rate; 0 means 1, kept later.
        var x = new NBFM("x");
        out(x.configure({modulation_index: 0.5, interpolation_factor: 4}));
        var y = x.modulate(floats(v, 12000));
        out([y.getLength(), y.getSampleRate()]);
        x.configure({});
        out(x.modulate(floats(v, 12000)).getLength());
        x.configure({interpolation_factor: 0});
        out(x.modulate(floats(v, 12000)).getLength());
        out([x.modulate(new FloatData("empty")).getLength(), x.demodulate(new IQData()).getLength()]);
        out([x.demodulate(5), new NBFM("q").demodulate(tone(10, 1000, 0)).getLength()]);
    """)
    v = values(r)
    assert v[0] is True and v[1] is True and v[2] is True and v[3] is True
    audio = np.asarray(v[4][0::2])
    assert np.array_equal(audio, np.asarray(v[4][1::2]))
    spec = np.abs(np.fft.rfft(audio * np.hanning(len(audio))))
    freqs = np.fft.rfftfreq(len(audio), 1 / 48000)
    assert abs(freqs[np.argmax(spec[5:]) + 5] - 1000) < 48000 / len(audio) * 1.5
    assert v[5] is True
    # Phase steps 2 pi k v per sample, continuous over the two calls.
    x = np.concatenate([cpx(v[6]), cpx(v[7])])
    want = np.exp(1j * 2 * np.pi * 0.25 * 0.1 * np.arange(8))
    assert np.allclose(x, want, atol=1e-5)
    rate, back = v[8]
    assert rate == 48000
    sent = 0.8 * np.sin(np.arange(300) / 7)
    assert np.allclose(back[1:], sent[:-1], atol=1e-4)
    assert v[9] is True
    assert v[10] == [1200, 48000]
    assert v[11] == 1200
    assert v[12] == 300
    assert v[13] == [0, 0]
    assert v[14] == [None, 10]


def test_amp_modem_alone_and_as_the_ddcs_envelope_detector():
    r = run("""
        var a = new AMPModem("am");
        err(function () { a.demodulate(tone(10, 8000, 0)); });
        out(a.configure({}));
        // A carrier of amplitude 1, then 3: decays by 0.98, then a spike.
        var iq = new IQData(); iq.setLength(40); iq.setSampleRate(8000);
        var s = new Float32Array(80);
        for (var i = 0; i < 40; i++) s[2 * i] = i < 20 ? 1 : 3;
        iq.setSamples(0, s);
        var d = a.demodulate(iq);
        out([d.getSampleRate(), floatValues(d)]);
        out(a.configure({type: "AM", agc: true}));
        out(a.configure({}));
        var m = a.modulate(floats([0, 0.5, -0.5, 1], 8000.7));
        out([m.getLength(), m.getSampleRate(), samples(m)]);
        out([a.modulate(5), a.demodulate("x"), a.modulate(new FloatData("e")).getLength()]);

        // Never configured, inside a DDC: the envelope already.
        var e = new AMPModem("env");
        var ddc = new DDC();
        ddc.setOutBandwidth(250000);
        out(ddc.setDemodulator(e));
        ddc.write(tone(100, 250000, 1000, 2));
        var o = samples(ddc.read());
        out(o.slice(0, 6));
    """)
    v = values(r)
    assert v[0] == "ERR:Runtime Error AMPModem::demodulate() configure before use"
    assert v[1] is True
    rate, env = v[2]
    assert rate == 8000
    s, want = 0.0, []
    for a in [1.0] * 20 + [3.0] * 20:
        s2 = np.float32(0.98 * float(s) + a)  # in double, then rounded
        want.append(float(s2 - np.float32(s)))
        s = s2
    assert np.allclose(env, want, rtol=1e-6)
    assert v[3] is True and v[4] is True
    n, rate, mod = v[5]
    assert n == 4 and rate == 8000
    # With carrier: the carrier remains when the audio is 0.
    assert len(mod) == 8 and abs(complex(mod[0], mod[1])) > 0.5
    assert v[6] == [None, None, 0]
    assert v[7] is True
    o = v[8]
    assert o[0] == o[1] and o[2] == o[3]
    # The envelope of amplitude 2 x the mixer's gain, first sample.
    assert abs(o[0] - 2) < 0.1


ERRORS = [
    ("new DDC(1, 2)", "Constructor for DDC object: error check parameters."),
    ("new DDC(5).read()", "DDC::read() error check parameters."),
    ("new DDC().setDemodulator(5)", "DDC::setDemodulator() error check parameters."),
    ("new DDC().setDemodulator()", "DDC::setDemodulator() error check parameters."),
    ("new DDC().setDemodulator(new NBFM())", "DDC::setDemodulator() error check parameters."),
    ("new DDC().setDemodulator(new AMPModem(7))", "DDC::setDemodulator() error check parameters."),
    ("new NBFM('n').configure()", "NBFM::configure() error check parameters."),
    ("new NBFM('n').configure({modulation_index: 1})",
     "NBFM::configure({..., 'modulation_index': 1.000000 }) error : modulation_index in [0...1["),
    ("new NBFM('n').configure({modulation_index: -0.1})",
     "NBFM::configure({..., 'modulation_index': -0.100000 }) error : modulation_index in [0...1["),
    ("new NBFM('n').configure({modulation_index: 0})",
     "NBFM::configure({..., 'modulation_index': 0.000000 }) error : modulation_index in [0...1["),
    ("new NBFM('n').configure({interpolation_factor: 5000})",
     "NBFM::configure({..., 'interpolation_factor': 5000 }) error : interpolation_factor in [1...1024]"),
    ("new NBFM('n').modulate(new IQData(5))", "NBFM::modulate() not valid parameter here"),
    ("new NBFM('n').modulate(5)", "NBFM::modulate() expecting Samples parameter here"),
    ("new NBFM('n').modulate()", "NBFM::modulate() expecting Samples parameter here"),
    ("new NBFM('n').modulate(new FloatData())", "NBFM::modulate() expecting Samples parameter here"),
    ("new AMPModem('a').configure()", "AMPModem::configure() error check parameters."),
    ("new AMPModem('a').configure(1)", "AMPModem::configure() error check parameters."),
    ("new AMPModem('a').configure({}, {})", "AMPModem::configure() error check parameters."),
    ("new AMPModem('a').configure({type: 'usb'})",
     "Runtime Error AMPModem::configure() modulation error-use AM/USB/LSB"),
    ("new AMPModem('a').configure({type: 5})",
     "Runtime Error AMPModem::configure() modulation error-use AM/USB/LSB"),
    ("new AMPModem('a').configure({type: 'USB', modulation_index: 0})",
     "AMPModem::configure() error check parameters."),
    ("new AMPModem('a').configure({type: 'LSB', modulation_index: 0})",
     "AMPModem::configure() error check parameters."),
    ("new AMPModem('a').demodulate(new IQData())", "Runtime Error AMPModem::demodulate() configure before use"),
    ("new AMPModem('a').modulate(new FloatData('f'))", "Runtime Error AMPModem::modulate() configure before use"),
    ("new Resampler(1, 2)", "Constructor for Resampler object: error check parameters."),
    ("new Resampler().write(new IQData())", "Resampler::write() error check parameters."),
    ("new Resampler().write(new IQData(), 2, 3)", "Resampler::write() error check parameters."),
    ("new Resampler().write(new IQData(), 0.0005)", "Resampler::write() ration not valid [0.001]"),
    ("new Resampler().write(new IQData(), 0.0001)", "Resampler::write() ration not valid [0.000]"),
    ("new Resampler().write(new IQData(), 2000)", "Resampler::write() ration not valid [2000.0]"),
    ("new Resampler().write(new IQData(), NaN)", "Resampler::write() ration not valid [nan]"),
    ("new Resampler(5).read()", "Resampler::read() error check parameters."),
    ("new CarrierTracking(1, 2)", "Constructor for CarrierTracking object: error check parameters."),
    ("new CarrierTracking().configure()", "CarrierTracking::configure() error check parameters."),
    ("new CarrierTracking().configure({}, 1)", "CarrierTracking::configure() error check parameters."),
    ("new CarrierTracking(5).read()", "CarrierTracking::read() error check parameters."),
    ("new CarrierTracking(5).isLocked()", "CarrierTracking::isLocked() error check parameters."),
    ("new CarrierTracking(5).getFrequencyError()", "CarrierTracking::getFrequencyError() error check parameters."),
]

# Objects without a native part: what each method answers.
ABSENT = [
    ("var d = new DDC(5)", ["d.setOutBandwidth(48000)", "d.setCenter(0)", "d.write(new IQData())",
                             "d.setDemodulator(new NBFM('n'))", "d.setAGC(true)", "d.setSquelchLevel(-3, true)",
                             "d.getRMS()", "d.reset()"],
     [False, False, False, False, False, "undefined", "undefined", "undefined"]),
    ("var n = new NBFM()", ["n.configure({})", "n.demodulate(new IQData())", "n.modulate(new FloatData('f'))"],
     ["undefined"] * 3),
    ("var n = new NBFM(5)", ["n.configure()"], ["undefined"]),
    ("var a = new AMPModem()", ["a.configure({})", "a.demodulate(new IQData())", "a.modulate(new FloatData('f'))"],
     ["undefined"] * 3),
    ("var r = new Resampler({})", ["r.write(new IQData(), 2)"], [False]),
    ("var c = new CarrierTracking('x')", ["c.configure({})", "c.write(new IQData())"], ["undefined", False]),
]


def test_error_texts_and_objects_without_native_part():
    script = "".join("err(function () { %s; });\n" % expr for expr, _ in ERRORS)
    for setup, calls, _ in ABSENT:
        script += "(function () { %s; out([%s].map(function (x) { return x === undefined ? 'undefined' : x; })); })();\n" % (
            setup, ", ".join(calls))
    v = values(run(script))
    assert v[:len(ERRORS)] == ["ERR:" + text for _, text in ERRORS]
    assert v[len(ERRORS):] == [want for _, _, want in ABSENT]
