"""Script class AIS as scripts use it: GMSK bursts from our numpy generator
(ais_gen.py) go in through IQData blocks, vessel records come out of
getData(). The expected values are the generator's inputs."""
import json
import os
import sys

import numpy as np

from tavexrun import run_script

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ais_gen as g  # noqa: E402

KEYS = ["valid", "timestamp", "mmsi", "ship_type", "nav_status", "call", "name", "dest", "sog_kn", "cog",
        "rot", "heading", "pos_valid", "lat", "lon", "ais_msg_type", "offset_hz"]
RATE_ERROR = "Runtime Error AIS::process( IQ ) needs 48KHz complex data"

PRELUDE = """
function out(v) { print(v === undefined ? "undefined" : JSON.stringify(v)); }
function err(f) {
    try { out(f()); }
    catch (e) { print("ERR:" + (typeof e === "string" ? e : e.name + ":" + e.message)); }
}
function block(samples, rate) {
    var iq = new IQData();
    iq.setLength(samples.length / 2);
    iq.setSampleRate(rate === undefined ? 48000 : rate);
    iq.setSamples(0, new Float32Array(samples));
    return iq;
}
// Feeds samples in blocks of n, then prints the results and every update.
function feed(a, samples, n, cs16) {
    var r = [];
    for (var k = 0; k < samples.length; k += 2 * n) {
        var iq = block(samples.slice(k, k + 2 * n));
        if (cs16) iq.toCS16();
        r.push(a.process(iq));
    }
    out(r.indexOf(true) >= 0);
    var u = [];
    while (a.hasData()) u.push(a.getData());
    out(u);
}
"""


def run(script, timeout=120):
    r = run_script(PRELUDE + script, timeout=timeout)
    assert r.rc == 0, r.err
    return r


def values(r):
    def load(line):
        if line.startswith("ERR:") or line == "undefined":
            return line
        return json.loads(line, object_pairs_hook=lambda pairs: pairs)
    return [load(l) for l in r.lines()]


def as_dict(pairs):
    assert [k for k, _ in pairs] == KEYS
    return dict(pairs)


def js_samples(messages, snr=None, seed=1, fixed_offset=None):
    x, _ = g.recording(messages, snr, seed, fixed_offset=fixed_offset)
    return "[" + ",".join("%.4f" % v for v in x.view(np.float32)) + "]"


def octets(bits):
    return bits + [0] * (-len(bits) % 8)


def test_arguments_errors_and_empty_results():
    r = run("""
        var a = new AIS();
        out(a.getData());
        out(a.hasData());
        out(new AIS(1, "x", {}).getData());
        var silent = block([0, 0, 0, 0]);
        out(a.process(silent));
        err(function () { return a.process(block([0, 0, 0, 0], 48001)); });
        err(function () { return a.process(block([0, 0, 0, 0], 96000)); });
        err(function () { return a.process(new IQData()); });
        out([a.process({}), a.process(), a.process(7), a.process(new FloatData())]);
        var bare = Object.create(AIS.prototype);
        out([bare.process(silent), bare.hasData(), bare.getData()]);
        out(a.process(silent, 3));
    """)
    v = values(r)
    assert v[0] == [("valid", False)]
    assert v[1] is False
    assert v[2] == [("valid", False)]     # constructor arguments are ignored
    assert v[3] is False
    assert v[4:7] == ["ERR:" + RATE_ERROR] * 3  # wrong rates and an IQData without a block
    assert v[7] == [False, False, False, False]
    assert v[8] == [False, None, None]    # undefined becomes null inside JSON arrays
    assert v[9] is False                  # any channel number
    assert len(v) == 10


MMSI = 244660000
CLASS_B = 338087471


def traffic():
    return [
        octets(g.msg_position(1, MMSI, nav=5, rot=-20, sog=123, lat=-33.8523, lon=-151.2104, cog=2345, heading=234)),
        octets(g.msg_static(MMSI, imo=9134567, call="PDAB", name="NORDIC STAR", ship_type=70, dest="NEW YORK")),
        octets(g.msg_class_b(MMSI, sog=77, lat=-33.9, lon=-151.3, cog=900, heading=12)),
        octets(g.msg_24a(CLASS_B, "SEA BREEZE")),
        octets(g.msg_24b(CLASS_B, ship_type=37, vendor="TVX", call="WDE4711")),
        octets(g.msg_static(211000111, call="DABC", name="KIELEXPRESS", ship_type=60, dest="OSLO")),
        octets(g.msg_position(3, 366123450, nav=1, lat=37.8, lon=122.4, cog=0, heading=511,
                              lat_raw=91 * 600000)),
    ]


def test_generated_bursts_give_the_vessel_records_whatever_the_block_size():
    samples = js_samples(traffic(), seed=3, fixed_offset=-250.0)
    r = run("var s = %s;\nvar a = new AIS(), b = new AIS(), c = new AIS(), d = new AIS();\n"
            "feed(a, s, 4096); feed(b, s, 7); feed(c, s, 1); feed(d, s, 4096, true);\n" % samples, timeout=300)
    v = values(r)
    assert len(v) == 8
    runs = [[as_dict(u) for u in v[i + 1]] for i in range(0, 8, 2)]
    assert all(v[i] is True for i in range(0, 8, 2))
    u = runs[0]
    assert [x["ais_msg_type"] for x in u] == [1, 5, 18, 24, 24, 5, 3]
    for x in u:
        assert x["valid"] is True
        assert x["timestamp"] > 1.6e12    # the block's time stamp, ms
        assert -260 <= x["offset_hz"] <= -240
        assert round(x["offset_hz"] * 10) == x["offset_hz"] * 10
    p1, p5, p18, a24, b24, new5, p3 = u
    assert p1["mmsi"] == str(MMSI)
    assert (p1["nav_status"], p1["rot"], p1["sog_kn"], p1["cog"], p1["heading"]) == (5, -20, 12.3, 234.5, 234)
    assert p1["pos_valid"] is True
    assert abs(p1["lat"] + 33.8523) < 1e-9 and abs(p1["lon"] + 151.2104) < 1e-9
    assert (p1["call"], p1["name"], p1["dest"], p1["ship_type"]) == ("", "", "", 0)
    # Static data joins the record; texts keep their own spaces, not the padding.
    assert (p5["call"], p5["name"], p5["dest"], p5["ship_type"]) == ("PDAB", "NORDIC STAR", "NEW YORK", 70)
    assert (p5["nav_status"], p5["heading"], p5["pos_valid"]) == (5, 234, True)
    # Class B: new position, speed and course; heading and status stay.
    assert (p18["sog_kn"], p18["cog"], p18["heading"], p18["nav_status"]) == (7.7, 90, 234, 5)
    assert abs(p18["lat"] + 33.9) < 1e-9 and p18["name"] == "NORDIC STAR"
    assert (a24["mmsi"], a24["name"], a24["call"]) == (str(CLASS_B), "SEA BREEZE", "")
    assert (b24["name"], b24["call"], b24["ship_type"]) == ("SEA BREEZE", "WDE4711", 37)
    # A vessel first heard by its static data: no position, status 15.
    assert (new5["name"], new5["call"], new5["dest"]) == ("KIELEXPRESS", "DABC", "OSLO")
    assert (new5["pos_valid"], new5["lat"], new5["lon"], new5["nav_status"]) == (False, 0, 0, 15)
    # Latitude 91: "not available", kept with position valid false.
    assert (p3["pos_valid"], p3["lat"], p3["nav_status"]) == (False, 91, 1)
    # Blocks of 7 and of 1 sample, and CS16 blocks, give the same records
    # (16-bit samples may move the offset a little).
    def strip(xs):
        return [{k: x[k] for k in KEYS if k not in ("timestamp", "offset_hz")} for x in xs]
    for other in runs[1:]:
        assert strip(other) == strip(u)
        assert all(abs(x["offset_hz"] - y["offset_hz"]) <= 1 for x, y in zip(other, u))


# (call, name, destination) as sent, '@' being six-bit 0; what receivers show
# comes from gpsdecode on the same messages.
PADDED = [
    ("PDAB@@@", "SEA STAR@@@@@@@@@@@@", "LE HAVRE@@@@@@@@@@@@"),
    ("WD 47", "SEA STAR   @@@@@@@@@", "LE HAVRE  @@  @@"),
    ("AB@CD", "SEA@STAR", "A @ B"),
    ("  X", "  LEAD", "@@@@@@@@@@@@@@@@@@@@"),
]


def test_texts_lose_their_padding_as_gpsdecode_shows_them():
    import subprocess
    gpsdecode = "/usr/bin/gpsdecode"
    if not os.path.exists(gpsdecode):
        import pytest
        pytest.skip("gpsdecode (gpsd-clients) is not installed")
    msgs = [octets(g.msg_static(211000100 + k, call=c, name=n, dest=d)) for k, (c, n, d) in enumerate(PADDED)]
    lines = "".join(s + "\r\n" for m in msgs for s in g.sentences(m))
    ref = subprocess.run([gpsdecode], input=lines, capture_output=True, text=True, timeout=60).stdout
    want = [(j["callsign"], j["shipname"], j["destination"]) for j in map(json.loads, ref.splitlines())]
    assert len(want) == len(PADDED)
    assert want[0] == ("PDAB", "SEA STAR", "LE HAVRE")  # inner spaces stay
    r = run("var a = new AIS(); feed(a, %s, 4096);\n" % js_samples(msgs, seed=5))
    got = [as_dict(u) for u in values(r)[1]]
    assert [(x["call"], x["name"], x["dest"]) for x in got] == want


def test_two_messages_for_one_vessel_in_one_block_give_two_copies():
    msgs = [octets(g.msg_static(MMSI, call="PDAB", name="NORDIC STAR", ship_type=70, dest="HAMBURG")),
            octets(g.msg_position(2, MMSI, nav=0, sog=50, lat=53.5, lon=9.9, cog=100, heading=10))]
    r = run("var a = new AIS(); feed(a, %s, 1000000);\n" % js_samples(msgs, seed=4))
    v = values(r)
    u = [as_dict(x) for x in v[1]]
    assert [x["ais_msg_type"] for x in u] == [5, 2]
    assert u[0]["pos_valid"] is False
    assert (u[1]["name"], u[1]["dest"], u[1]["pos_valid"], u[1]["sog_kn"]) == ("NORDIC STAR", "HAMBURG", True, 5.0)


def test_noise_alone_gives_nothing():
    # Gaussian noise made in the script (a fixed-seed generator and Box-Muller):
    # a literal of so many numbers would exceed the engine's constant limit.
    r = run("""
        var seed = 12345;
        function uniform() { seed = (seed * 1103515245 + 12345) % 2147483648; return (seed + 1) / 2147483649; }
        var s = [];
        for (var k = 0; k < 48000 * 3; k++) {
            var m = 0.3 * Math.sqrt(-2 * Math.log(uniform())), p = 2 * Math.PI * uniform();
            s.push(m * Math.cos(p), m * Math.sin(p));
        }
        var a = new AIS(); feed(a, s, 8192);
    """)
    assert values(r) == [False, []]
