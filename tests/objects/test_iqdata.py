"""Script class IQData as scripts use it: construction, every method of its
own, the error texts, and the edge cases that matter."""
import math

import numpy as np

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// A one-channel (or n-channel) block whose sample i of channel c is (c*1000 + i, -i/2).
function ramp(length, channels) {
    var iq = new IQData();
    iq.setLength(length, channels || 1);
    var a = new Float32Array(2 * length);
    for (var i = 0; i < length; i++) { a[2 * i] = i; a[2 * i + 1] = -i / 2; }
    iq.setSamples(0, a);
    return iq;
}
function samples(iq, start, n) {
    var a = new Float32Array(2 * n);
    iq.getSamples(start, a);
    return Array.prototype.slice.call(a);
}
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def cs16_level(v):
    """A CS16 value read as CF32: v times 1 / 32767, in single precision."""
    return float(np.float32(v) * (np.float32(1) / np.float32(32767)))


def test_construction_and_objects_without_native_part():
    r = run("""
        var a = new IQData();
        out([a.getChannelCount(), a.getLength(), a.getSampleRate(), a.getCenterFrequency(), a.getTimestamp()]);
        var named = new IQData("capture");
        out(named.getLength());
        var bare = new IQData(3);
        out(bare.getLength());
        out(bare.setLength(10));
        out(bare.setAttribute({a: 1}));
        out(bare.part(0, 1));
        var t = bare.getTimestamp(), now = Date.now();
        out(Math.abs(t - now) < 5000);
        err(function () { IQData(); });
        out(new IQData({}).dump());
    """)
    v = values(r)
    assert v[:7] == [[1, 0, 0, 0, 0], 0, "undefined", "undefined", False, "undefined", True]
    assert v[7].startswith("ERR:TypeError")
    assert v[8] == "undefined"


def test_set_length_and_its_errors():
    r = run("""
        var a = new IQData();
        out(a.setLength(1000));
        out(a.getChannelCount());
        var s = samples(a, 0, 1000);
        out(s.every(function (x) { return x === 0; }));
        err(function () { a.setLength(); });
        err(function () { a.setLength(10, 17); });
        out(a.setLength(-5));
        out(a.setLength(100.9));
        out(a.setLength(0));
        out(a.getLength());
        var b = new IQData();
        out(b.setLength(8, 3));
        out(b.getChannelCount());
        out(new IQData().setLength(8, 0));
        out(new IQData().setLength(-1));
    """)
    assert values(r) == [
        1000, 1, True,
        "ERR:Runtime Error IQData::setLength() needs parameters.",
        "ERR:Runtime Error IQData::setLength() maximum number of channels is 16.",
        1000, 100, 0, 0, 8, 3, 0, 0]


def test_rate_centre_and_duration():
    r = run("""
        var a = new IQData();
        a.setSampleRate(48000);
        a.setCenterFrequency(100);
        out([a.getSampleRate(), a.getCenterFrequency()]);
        a.setLength(48000);
        a.setSampleRate(-48000.7);
        out([a.getSampleRate(), a.getDuration()]);
        a.setCenterFrequency(-5);
        out(a.getCenterFrequency());
        a.setCenterFrequency(100.5);
        out(a.getCenterFrequency());
        a.setLength(1000);
        out(a.getDuration());
        a.setLength(700); a.setSampleRate(1000);
        out(a.getDuration());
        a.setSampleRate(0);
        out(a.getDuration());
        err(function () { a.setSampleRate(); });
        err(function () { a.setSampleRate(1, 2); });
        err(function () { a.setCenterFrequency(); });
        out(new IQData().getDuration());
    """)
    assert values(r) == [
        [0, 0], [48000, 1], 0, 100.5, 0.02, 0.7, 0,
        "ERR:Runtime Error IQData::setSampleRate() needs parameters.",
        "ERR:Runtime Error IQData::setSampleRate() needs parameters.",
        "ERR:Runtime Error IQData::setCenterFrequency() needs parameters.",
        0]


def test_get_and_set_samples():
    r = run("""
        var a = ramp(100);
        var whole = new Float32Array(200);
        for (var i = 0; i < 200; i++) whole[i] = i * 0.5;
        out(a.setSamples(0, whole));
        out(samples(a, 99, 1));
        out(a.getSamples(99, new Float32Array(2)));
        out(a.getSamples(99, new Float32Array(4)));
        out(a.getSamples(-1, new Float32Array(2)));
        out(a.getSamples(0, [1, 2]));
        out(a.getSamples(0, new Uint8Array(7)));
        // A view that starts at an odd byte offset.
        var raw = new ArrayBuffer(17);
        out(a.getSamples(3, new Uint8Array(raw, 1, 16)));
        out(Array.prototype.slice.call(new Float32Array(raw.slice(1, 17))));
        out(a.setSamples(1, whole));
        out(a.setSamples(98, new Float32Array([7, 8, 9, 10])));
        out(samples(a, 98, 2));
        out(new IQData().getSamples(0, new Float32Array(2)));
    """)
    assert values(r) == [100, [99, 99.5], 1, 0, 0, 0, 0, 2, [3, 3.5, 4, 4.5], 0, 2, [7, 8, 9, 10], 0]


def test_part():
    r = run("""
        var a = ramp(50, 2);
        var whole = a.part(0, 0);
        out([whole.getLength(), whole.getChannelCount()]);
        var p = a.part(-10, -5);
        out([p.getLength(), p.getChannelCount(), samples(p, 0, 5)]);
        var c1 = a.part(2, 3, 1);
        out([c1.getLength(), c1.getChannelCount(), samples(c1, 0, 3)]);
        var all = a.part(2, 3, -1);
        out(all.getChannelCount());
        err(function () { a.part(10, 0); });
        err(function () { a.part(0, 5, 2); });
        err(function () { a.part(0, 5, -2); });
        err(function () { a.part(1); });
        err(function () { a.part(45, 6); });
        out(a.part(45, 5).getLength());
    """)
    v = values(r)
    assert v[0] == [50, 2]
    assert v[1] == [5, 2, [10, -5, 11, -5.5, 12, -6, 13, -6.5, 14, -7]]
    assert v[2] == [3, 1, [0, 0, 0, 0, 0, 0]]  # channel 1 of ramp() stays zero
    assert v[3] == 2
    assert v[4:] == [
        "ERR:Runtime Error IQData::part() not enough samples, check parameters",
        "ERR:IQData::part( channel = 2 ) This channel number does not exist.",
        "ERR:IQData::part( channel = -2 ) This channel number does not exist.",
        "ERR:Runtime Error IQData::part() needs parameters.",
        "ERR:Runtime Error IQData::part() not enough samples, check parameters",
        5]


def test_to_json_ranges_scaling_and_key_order():
    r = run("""
        var big = new IQData();
        big.setLength(100000);
        big.setSampleRate(2000000);
        big.setCenterFrequency(433.92);
        var j = big.toJSON(0, 0);
        out([j.start_pos, j.samples_i.length, j.samples_q.length, j.i_scale, j.q_scale]);
        j = big.toJSON(90000, 20000);
        out([j.start_pos, j.samples_i.length]);
        out(Object.keys(j));
        out([j.data_type, j.channel, j.sample_rate, j.cente_frequency_mhz, j.position]);
        var a = new IQData();
        a.setLength(4);
        a.setSamples(0, new Float32Array([0.5, 2, -1, -4, 0.25, 1, 0.1, 0]));
        j = a.toJSON(0, 10, 0);
        out([j.channel, j.samples_i, j.samples_q, j.i_scale, j.q_scale]);
        j = a.toJSON(1, 2);
        out([j.start_pos, j.samples_i]);
        err(function () { a.toJSON(0, 1, 1); });
        err(function () { a.toJSON(0); });
        j = new IQData().toJSON(0, 0);
        out([j.samples_i, j.i_scale, j.sample_rate]);
    """)
    v = values(r)
    assert v[0] == [0, 65536, 65536, 1000, 1000]
    assert v[1] == [0, 20000]
    assert v[2] == ["data_type", "channel", "start_pos", "sample_rate", "cente_frequency_mhz", "timestamp",
                    "position", "i_scale", "q_scale", "samples_i", "samples_q"]
    assert v[3] == ["timedomain", 0, 2000000, 433.92,
                    {"gps_fix": False, "latitude_N": 0, "longitude_E": 0, "altitude": 0}]
    # trunc(x / max|x| * 1000) in single precision; scales 1000 * max|x|.
    assert v[4] == [0, [500, -1000, 250, 100], [500, -1000, 250, 0], 1000, 4000]
    assert v[5] == [1, [-1000, 250]]
    assert v[6:] == ["ERR:IQData.toJSON() wrong channel number",
                     "ERR:Runtime Error IQData::toJSON() needs parameters.",
                     [[], 1000, 0]]


def test_append():
    r = run("""
        var a = ramp(3);
        a.setAttribute({first: true});
        a.setSampleRate(1000);
        var b = ramp(2);
        out(a.append(b));
        out([a.getLength(), samples(a, 0, 5), a.getSampleRate(), a.getAttribute()]);
        out(a.append(new IQData()));
        out(a.getLength());
        var empty = new IQData();
        out(empty.append(b));
        out([empty.getLength(), samples(empty, 0, 2)]);
        out(a.append(a));
        out(a.getLength());
        var two = ramp(4, 2);
        err(function () { two.append(b); });
        err(function () { two.append({}); });
        err(function () { two.append(new IQData(3)); });
        err(function () { two.append(5); });
        // Integer samples are joined as floats.
        var c = ramp(2); c.toCS16();
        var d = ramp(2);
        out(d.append(c));
        out(samples(d, 0, 4));
    """)
    v = values(r)
    assert v[0] is True
    assert v[1] == [5, [0, 0, 1, -0.5, 2, -1, 0, 0, 1, -0.5], 1000, {"first": True}]
    assert v[2:7] == [True, 5, True, [2, [0, 0, 1, -0.5]], True]
    assert v[7] == 10
    assert v[8:12] == [
        "ERR:IQData::append() operation not allowed, different number of IQ channels",
        "ERR:IQData::append() error check parameters, only IQData can be added",
        "ERR:IQData::append() error check parameters, only IQData can be added",
        "ERR:IQData::append() error check parameters, only IQData can be added"]
    assert v[12] is True
    # ramp(2) as CS16: 1 * 32767 and -0.5 * 32767 truncated, read back at full scale 32767.
    assert v[13] == [0, 0, 1, -0.5, 0, 0, 1, cs16_level(-16383)]


def test_components_and_attributes():
    r = run("""
        var a = new IQData();
        a.setLength(1);
        a.setSamples(0, new Float32Array([1, 2]));
        a.setSampleRate(8000);
        var re = a.getReal(), im = a.getImag();
        var buf = new Float32Array(1);
        re.getSamples(0, buf); var r0 = buf[0];
        im.getSamples(0, buf);
        out([r0, buf[0], re.getLength(), re.getSampleRate()]);
        out(a.getReal(1).getLength());
        out(new IQData().getImag().getLength());
        out(new IQData().getAttribute());
        var e = new IQData();
        out(e.setAttribute({k: [1, "x"], n: null}));
        out([e.getAttribute(), e.getLength(), e.getChannelCount()]);
        out(e.setAttribute(undefined));
        out(e.setAttribute(function () {}));
        var cyc = {}; cyc.self = cyc;
        out(e.setAttribute(cyc));
        out(e.getAttribute());
        out(e.setAttribute("text"));
        out(e.getAttribute());
    """)
    assert values(r) == [[1, 2, 1, 8000], 0, 0, {}, True, [{"k": [1, "x"], "n": None}, 0, 1],
                         False, False, False, {"k": [1, "x"], "n": None}, True, "text"]


def test_rms_gps_and_integer_forms():
    r = run("""
        var a = new IQData();
        a.setLength(4, 2);
        a.setSamples(0, new Float32Array([0.5, 0, 0, 0.5, -0.5, 0, 0, -0.5]));
        out([a.rms(), a.rms(0), a.rms(1), a.rms(2), a.rms(-1), new IQData().rms()]);
        out(a.getGPS());
        out(new IQData().getGPS());
        var b = ramp(3);
        out(b.toCS16());
        out(samples(b, 0, 3));
        b.forceFloat();
        out(b.getLength());
    """)
    v = values(r)
    want = 20 * math.log10(0.5)
    assert abs(v[0][0] - want) < 1e-9 and abs(v[0][1] - want) < 1e-9
    assert v[0][2] is None  # all-zero channel: -Infinity, which JSON writes as null
    assert v[0][3:] == [0, 0, 0]
    assert v[1] == v[2] == {"gps_fix": False, "latitude_N": 0, "longitude_E": 0, "altitude": 0}
    assert v[3] == 1
    assert v[4] == [0, 0, 1, cs16_level(-16383), 1, -1]
    assert v[5] == 3


def test_dump_lines():
    r = run("""
        new IQData("empty").dump();
        var a = new IQData();
        a.setLength(2000);
        a.setSampleRate(2400000);
        a.setCenterFrequency(1090);
        a.setAttribute({station: "A"});
        a.dump();
        a.toCS16();
        a.setCenterFrequency(0.0145);
        a.setSampleRate(1000000);
        a.dump();
    """, env={"TZ": "UTC"})
    lines = r.lines()
    assert lines[:9] == [
        "IQData object dump:",
        " name       : empty",
        " sample rate: 0 Hz",
        " Timestamp  : 01/01/1970 - 00:00:00 +000 ms",
        " length     : 0 samples",
        " Center Frq : 0 Hz",
        " Channels   : 1",
        " duration   : 0 secs.",
        " Attribute  : not set",
    ]
    second = lines[9:22]
    assert second[0:3] == ["IQData object dump:", " name       : no_name", " sample rate: 2.400 MHz"]
    assert second[3].startswith(" Timestamp  : ") and second[3].endswith(" ms")
    assert second[4:] == [
        " length     : 2000 samples",
        " Center Frq : 1.090000 GHz",
        " Channels   : 1",
        " duration   : 0.001 secs. [0.8 msecs]",
        " From stream: Yes",
        " Internal format : CF32",
        " GPS status : NO fix",
        " Attribute  :",
        '{"station":"A"}',
    ]
    third = lines[22:]
    assert third[2] == " sample rate: 1000000 Hz"
    assert third[5] == " Center Frq : 14.500 kHz"
    assert third[7] == " duration   : 0.002 secs. [2.0 msecs]"
    assert third[9] == " Internal format : CS16"


def test_blocks_converted_to_cs16_keep_their_levels_for_every_reader(tmp_path):
    # A tone at half of full scale (-6 dB), as CF32 and converted with
    # toCS16: the DDC, a WAV file and a UDP stream see the same levels.
    import socket
    import soundfile
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.bind(("127.0.0.1", 0))
    rx.setblocking(False)
    try:
        r = run("""
            function tone(n, rate, hz) {
                var iq = new IQData();
                iq.setLength(n);
                iq.setSampleRate(rate);
                var a = new Float32Array(2 * n), w = 2 * Math.PI * hz / rate;
                for (var i = 0; i < n; i++) { a[2 * i] = 0.5 * Math.cos(w * i); a[2 * i + 1] = 0.5 * Math.sin(w * i); }
                iq.setSamples(0, a);
                return iq;
            }
            function ddcLevel(iq) {
                var d = new DDC("c");
                d.setCenter(25000);
                d.setOutBandwidth(48000);
                d.write(iq);
                var s = [], o;
                while ((o = d.read()).getLength() > 0) s = s.concat(samples(o, 0, o.getLength()));
                var p = 0, k = s.length / 2;
                for (var i = k; i < s.length; i++) p += s[i] * s[i];  // after the filter settles
                return 10 * Math.log10(p / (k / 2));
            }
            var c = tone(4000, 48000, 1000);
            c.toCS16();
            out(samples(c, 0, 4));
            var f = tone(480000, 2400000, 25000), g = tone(480000, 2400000, 25000);
            g.toCS16();
            out([ddcLevel(f), ddcLevel(g)]);
            var w = new WaveWriter();
            w.createWavFile("cs16.wav", 48000, 2);
            w.addSamples(c);
            w.close();
            var u = new UDPSocket("127.0.0.1", %d);
            out([u.sendIQ(c), u.sendIQ(c, 0, 1)]);
            """ % rx.getsockname()[1], folder=str(tmp_path))
        v = values(r)
        got = []
        while True:
            try:
                got.append(rx.recv(65536))
            except BlockingIOError:
                break
    finally:
        rx.close()
    x = (0.5 * np.exp(2j * np.pi * 1000 * np.arange(4000) / 48000)).astype(np.complex64)
    step = 1 / 32767
    assert np.allclose(v[0], np.stack([x.real, x.imag], axis=1)[:4].ravel(), atol=step)
    cf32_db, cs16_db = v[1]
    assert abs(cf32_db - 20 * math.log10(0.5)) < 0.5
    assert abs(cs16_db - cf32_db) < 0.01
    assert v[2] == [True, True]
    wav, _ = soundfile.read(tmp_path / "cs16.wav", dtype="float32")
    assert np.allclose(wav[:, 0], x.real, atol=2 * step) and np.allclose(wav[:, 1], x.imag, atol=2 * step)
    cf32 = np.frombuffer(b"".join(got[:1]), dtype="<f4")
    assert np.allclose(cf32[0::2], x.real[:len(cf32) // 2], atol=step)
    cs16 = np.frombuffer(b"".join(got[1:]), dtype="<i2")
    assert np.allclose(cs16[0::2] / 32767, x.real, atol=2 * step)
