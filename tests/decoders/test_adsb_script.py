"""Script class ADSB as scripts use it: Mode S frames rendered here at 2 MS/s
go in through IQData blocks, aircraft updates come out of getData().

The frames are the published anchors plus frames built by the small encoder
below (bit-serial CRC, field layouts written from the field names), so the
expected values never come from the decoder under test."""
import json
import math
import os
import random
import struct

from tavexrun import run_script

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "adsb.js")

RATE = 2000000
KEYS = ["icao", "update_type", "timestamp", "squawk", "aircraft_type", "flight",
        "alt_ft", "speed_kn", "track", "pos_valid", "lat", "lon"]
RATE_ERROR = "Runtime Error ADSB::process( IQ ) needs 2.0 MHz complex data"

# Published frames and what they carry.
IDENT_KLM1023 = "8D4840D6202CC371C32CE0576098"  # 4840D6, type code 4, "KLM1023"
POS_EVEN = "8D40621D58C382D690C8AC2863A7"       # 40621D, 38000 ft
POS_ODD = "8D40621D58C386435CC412692AD6"        # with the even one: 52.2572 N 3.9194 E
VELOCITY = "8D485020994409940838175B284F"       # 485020, 159 kt

# ---------------------------------------------------------------------------
# Encoder


def crc24(data, bits):
    """Remainder of the data bits x 2^24 by the Mode S generator."""
    r = 0
    for k in range(bits - 24):
        top = ((r >> 23) & 1) ^ ((data[k // 8] >> (7 - k % 8)) & 1)
        r = (r << 1) & 0xFFFFFF
        if top:
            r ^= 0xFFF409
    return r


def frame(fields, overlay=0):
    """Fields [(width, value)] before the parity; parity xor overlay appended."""
    v, n = 0, 0
    for width, value in fields:
        v = (v << width) | (value & ((1 << width) - 1))
        n += width
    data = bytearray(v.to_bytes(n // 8, "big")) + bytearray(3)
    parity = crc24(data, n + 24) ^ overlay
    data[-3:] = parity.to_bytes(3, "big")
    return data.hex().upper()


def char_code(c):
    if "A" <= c <= "Z":
        return ord(c) - ord("A") + 1
    if "0" <= c <= "9":
        return ord(c)
    return 32


def ident(address, call, type_code=4):
    chars = [(6, char_code(c)) for c in call.ljust(8)[:8]]
    return frame([(5, 17), (3, 5), (24, address), (5, type_code), (3, 0)] + chars)


def velocity(address, east_kt, north_kt, ifr=0, vr_sign=0, vr=0, alt_diff=0):
    """Airborne velocity, subtype 1: sign and |v| + 1 per component."""
    return frame([(5, 17), (3, 5), (24, address), (5, 19), (3, 1), (1, 0), (1, ifr), (3, 0),
                  (1, east_kt < 0), (10, abs(east_kt) + 1), (1, north_kt < 0), (10, abs(north_kt) + 1),
                  (1, 0), (1, vr_sign), (9, vr), (2, 0), (1, 0), (7, alt_diff)])


def df5_squawk(address, squawk):
    """Identity reply; the address hides in the parity field."""
    a, b, c, d = (int(x) for x in "%04d" % squawk)
    layout = [(c, 1), (a, 1), (c, 2), (a, 2), (c, 4), (a, 4), None,
              (b, 1), (d, 1), (b, 2), (d, 2), (b, 4), (d, 4)]
    code = 0
    for bit in layout:
        code = code << 1 | (1 if bit and bit[0] & bit[1] else 0)
    return frame([(5, 5), (3, 0), (5, 0), (6, 0), (13, code)], overlay=address)


def df4_altitude(address, alt_ft):
    """Altitude reply in 25 ft steps: N's bits around the M (0) and Q (1) bits."""
    n = (alt_ft + 1000) // 25
    code = (n >> 5) << 7 | ((n >> 4) & 1) << 5 | 1 << 4 | (n & 15)
    return frame([(5, 4), (3, 0), (5, 0), (6, 0), (13, code)], overlay=address)


def track_deg(east_kt, north_kt):
    """Course over ground in whole degrees: truncated, then put into 0..359."""
    t = int(math.atan2(east_kt, north_kt) * 360 / (2 * math.pi))
    return t + 360 if t < 0 else t


# ---------------------------------------------------------------------------
# Rendering and scripts


def render(frames, lead=100, gap=300, tail=400, amp=0.5, noise=0.01, seed=1):
    """Interleaved I/Q floats: each 0.5 us pulse is one sample of amplitude
    amp at a random carrier phase, over a little Gaussian noise."""
    rng = random.Random(seed)
    n = lead + tail + sum(16 + 8 * len(h) + gap for h in frames)
    level = [0.0] * n
    pos = lead
    phases = []
    for h in frames:
        bits = bin(int(h, 16))[2:].zfill(4 * len(h))
        for k in (0, 2, 7, 9):
            level[pos + k] = amp
        for i, bit in enumerate(bits):
            level[pos + 16 + 2 * i + (0 if bit == "1" else 1)] = amp
        phases.append((pos, pos + 16 + 2 * len(bits), rng.uniform(0, 2 * math.pi)))
        pos += 16 + 2 * len(bits) + gap
    out = []
    for k in range(n):
        ph = next((p for a, b, p in phases if a <= k < b), 0.0)
        out.append(level[k] * math.cos(ph) + rng.gauss(0, noise))
        out.append(level[k] * math.sin(ph) + rng.gauss(0, noise))
    return out


def js_block(frames, **kw):
    return "[" + ",".join("%.5f" % v for v in render(frames, **kw)) + "]"


PRELUDE = """
function out(v) { print(v === undefined ? "undefined" : JSON.stringify(v)); }
function err(f) {
    try { out(f()); }
    catch (e) { print("ERR:" + (typeof e === "string" ? e : e.name + ":" + e.message)); }
}
function block(samples, rate) {
    var iq = new IQData();
    iq.setLength(samples.length / 2);
    iq.setSampleRate(rate === undefined ? 2000000 : rate);
    iq.setSamples(0, new Float32Array(samples));
    return iq;
}
// Feeds one block, then prints process()'s result and every update waiting.
function feed(a, samples, rate) {
    out(a.process(block(samples, rate)));
    var u = [];
    while (a.hasData()) u.push(a.getData());
    out(u);
}
"""


def run(script, timeout=60):
    r = run_script(PRELUDE + script, timeout=timeout)
    assert r.rc == 0, r.err
    assert "unexpected end" not in r.err, r.err
    return r


def values(r):
    """One value per out() line, objects as lists of (key, value) pairs so
    that key order is checked too."""
    def load(line):
        if line.startswith("ERR:") or line == "undefined":
            return line
        return json.loads(line, object_pairs_hook=lambda pairs: pairs)
    return [load(l) for l in r.lines()]


def as_dict(pairs):
    assert [k for k, _ in pairs] == KEYS
    return dict(pairs)


def steps(v):
    """(process result, [updates as dicts]) per feed() of the values v."""
    assert len(v) % 2 == 0, v
    return [(v[i], [as_dict(u) for u in v[i + 1]]) for i in range(0, len(v), 2)]


# ---------------------------------------------------------------------------
# Tests


def test_encoder_matches_published_frames():
    # The encoder's parity and layouts agree with the published anchors.
    assert ident(0x4840D6, "KLM1023") == IDENT_KLM1023
    assert velocity(0x485020, -8, -159, ifr=1, vr_sign=1, vr=14, alt_diff=23) == VELOCITY
    for h in (POS_EVEN, POS_ODD):
        data = bytes.fromhex(h)
        assert crc24(data, 112) == int.from_bytes(data[-3:], "big")


def test_arguments_errors_and_empty_results():
    r = run("""
        var a = new ADSB();
        out(a.getData());
        out(a.hasData());
        out(new ADSB(1, "x", {}).getData());
        err(function () { return ADSB(); });
        var silent = block([0, 0, 0, 0]);
        out(a.process(silent));
        err(function () { return a.process(block([0, 0, 0, 0], 2048000)); });
        err(function () { return a.process(block([0, 0, 0, 0], 1000000)); });
        err(function () { return a.process(new IQData()); });
        err(function () { return a.process(new IQData(5)); });
        out([a.process({}), a.process(), a.process(7), a.process(new FloatData())]);
        var bare = Object.create(ADSB.prototype);
        out([bare.process(silent), bare.hasData(), bare.getData()]);
    """)
    v = values(r)
    assert v[0] == [("icao", 0)]          # a number, and the only key
    assert v[1] is False
    assert v[2] == [("icao", 0)]          # constructor arguments are ignored
    assert v[3].startswith("ERR:TypeError")
    assert v[4] is False
    assert v[5:8] == ["ERR:" + RATE_ERROR] * 3  # wrong rates and an IQData without a block
    assert v[8] is False                  # an IQData without native part is no IQData
    assert v[9] == [False, False, False, False]
    assert v[10] == [False, None, None]   # undefined becomes null inside JSON arrays
    assert len(v) == 11


def test_update_types_and_output_object():
    abc = 0xABCDEF
    frames = [
        [IDENT_KLM1023],                                 # 0: new aircraft
        [IDENT_KLM1023],                                 # same call sign: nothing
        [df5_squawk(0x4840D6, 7700)],                    # 8: squawk
        [df4_altitude(0x4840D6, 35000)],                 # 4: altitude
        [ident(0x4840D6, "KLM1024")],                    # 16: call sign
        [velocity(0x4840D6, 300, 400)],                  # speed and track alone: nothing
        [df4_altitude(0x4840D6, 36000)],                 # 4, carrying the new speed
        [VELOCITY],                                      # 0 with speed and track
        [ident(abc, "KLM12"), ident(abc, "KL M123")],    # 0 then 16 from one block
    ]
    script = "var a = new ADSB(); var t0 = Date.now();\n"
    script += "".join("feed(a, %s);\n" % js_block(f, seed=i) for i, f in enumerate(frames))
    # The newer message of a pair decides the zone: odd first, even later.
    script += "feed(a, %s); sleep(20); feed(a, %s);\n" % (js_block([POS_ODD]), js_block([POS_EVEN]))
    script += "out([t0, Date.now()]);"
    r = run(script)
    v = values(r)
    t0, t1 = v[-1]
    got = steps(v[:-1])

    def one(i, **expect):
        result, updates = got[i]
        assert result is True, (i, got[i])
        assert len(updates) == 1, (i, updates)
        u = updates[0]
        for k, want in expect.items():
            assert u[k] == want, (i, k, u)
        assert t0 <= u["timestamp"] <= t1
        return u

    u = one(0, icao="4840D6", update_type=0, flight="KLM1023", aircraft_type=4, squawk=0,
            alt_ft=0, speed_kn=0, track=0, pos_valid=False, lat=0, lon=0)
    assert isinstance(u["icao"], str) and isinstance(u["pos_valid"], bool)
    assert got[1] == (False, [])
    one(2, icao="4840D6", update_type=8, squawk=7700, flight="KLM1023", alt_ft=0)
    one(3, icao="4840D6", update_type=4, alt_ft=35000, squawk=7700)
    one(4, icao="4840D6", update_type=16, flight="KLM1024", alt_ft=35000)
    assert got[5] == (False, [])
    one(6, icao="4840D6", update_type=4, alt_ft=36000, speed_kn=500, track=track_deg(300, 400))
    one(7, icao="485020", update_type=0, speed_kn=159, track=track_deg(-8, -159), flight="")

    result, updates = got[8]
    assert result is True
    assert [(x["icao"], x["update_type"], x["flight"]) for x in updates] == \
        [("ABCDEF", 0, "KLM12"), ("ABCDEF", 16, "KL")]

    one(9, icao="40621D", update_type=0, alt_ft=38000, pos_valid=False)
    u = one(10, icao="40621D", update_type=1, alt_ft=38000, pos_valid=True)
    assert abs(u["lat"] - 52.2572) < 1e-4 and abs(u["lon"] - 3.9194) < 1e-4
    assert len(got) == 11


def test_blocks_are_borrowed_and_frames_may_span_two_blocks():
    samples = render([IDENT_KLM1023], lead=20, tail=300)
    cut = 2 * (20 + 16 + 100)  # inside the frame
    r = run("""
        var a = new ADSB();
        var first = %s, second = %s;
        var iq = block(first);
        var before = new Float32Array(first.length); iq.getSamples(0, before);
        out(a.process(iq, 0));
        var after = new Float32Array(first.length); iq.getSamples(0, after);
        var same = true;
        for (var i = 0; i < first.length; i++) same = same && before[i] === after[i];
        out([same, iq.getSampleRate(), iq.getLength()]);
        feed(a, second);
    """ % (json.dumps(samples[:cut]), json.dumps(samples[cut:])))
    v = values(r)
    assert v[0] is False
    assert v[1] == [True, RATE, cut // 2]
    assert v[2] is True
    assert [(dict(u)["icao"], dict(u)["flight"]) for u in v[3]] == [("4840D6", "KLM1023")]


def test_cs16_blocks_give_the_frames_of_cf32():
    r = run("""
        var a = new ADSB();
        var iq = block(%s);
        iq.toCS16();
        out(a.process(iq));
        out(a.getData().icao);
    """ % js_block([IDENT_KLM1023]))
    assert values(r) == [True, "4840D6"]
    assert "Not implm" not in r.err


def record(channels, stamp_ms=1700000000000, rate=RATE):
    """One block record (".SDR"): interleaved I/Q floats per channel, channels
    one after another, all of the same length."""
    length = len(channels[0]) // 2
    head = struct.pack("<iqqqIHBffBdddi", 1, 1090000000, stamp_ms, rate, length, len(channels), 0, 1.0, 0.0,
                       0, 0.0, 0.0, 0.0, 2)
    payload = b"".join(struct.pack("<%df" % len(c), *c) for c in channels)
    return head + payload + struct.pack("<I", 0)


def test_the_requested_channel_is_decoded():
    # Two channels, the frame on the second only; a channel the block does
    # not have decodes nothing.
    loud = render([IDENT_KLM1023])
    quiet = render([], lead=len(loud) // 4, tail=len(loud) // 4)
    r = run_script(PRELUDE + """
        var q = Queues.create("two");
        q.readFromFile("two.SDR");
        var iq = q.dequeue(true);
        out([iq.getChannelCount(), iq.getLength()]);
        [0, 1, 2, -1, 1.5, NaN, "1"].forEach(function (ch) {
            var a = new ADSB();
            out([a.process(iq, ch), a.getData().icao]);
        });
        q.stop();
    """, files={"two.SDR": record([quiet, loud])}, timeout=60)
    assert r.rc == 0, r.err
    v = values(r)
    assert v[0] == [2, len(loud) // 2]
    # 1.5 reads as 1; NaN and a text as the default channel 0.
    assert v[1:] == [[False, 0], [True, "4840D6"], [False, 0], [False, 0], [True, "4840D6"], [False, 0],
                     [False, 0]]


def test_silent_aircraft_reported_once_as_removed():
    # Takes a minute: removal follows the wall clock, which scripts cannot move.
    r = run("""
        var a = new ADSB();
        feed(a, %s);
        sleep(30000);
        feed(a, %s);
        sleep(31000);
        out(a.hasData());
        feed(a, %s);
        feed(a, %s);
    """ % (js_block([ident(0x111111, "FIRST"), ident(0x222222, "SECOND")]),
           js_block([ident(0x333333, "LATER")]),
           js_block([]), js_block([])), timeout=150)
    v = values(r)
    assert [dict(u)["icao"] for u in v[1]] == ["111111", "222222"]
    assert [dict(u)["icao"] for u in v[3]] == ["333333"]
    assert v[4] is False                  # nothing happens without process()
    assert v[5] is True
    gone = [as_dict(u) for u in v[6]]
    # Most recently heard first; each one keeps what was known of it.
    assert [(u["icao"], u["update_type"], u["flight"]) for u in gone] == \
        [("222222", 99, "SECOND"), ("111111", 99, "FIRST")]
    assert v[7:] == [False, []]           # reported once; the later aircraft stays


def test_example_script_prints_the_published_aircraft():
    with open(EXAMPLE) as f:
        r = run_script(f.read(), timeout=60)
    assert r.rc == 0, r.err
    lines = r.lines()
    assert lines == [
        "aircraft 4840D6 update 0 flight KLM1023 (type 4) alt 0 ft speed 0 kn track 0",
        "aircraft 485020 update 0 alt 0 ft speed 159 kn track %d" % track_deg(-8, -159),
        "aircraft 40621D update 0 alt 38000 ft speed 0 kn track 0",
        "aircraft 40621D update 1 alt 38000 ft speed 0 kn track 0 at 52.2572 N 3.9194 E",
        "nothing waiting: icao = 0",
    ]
