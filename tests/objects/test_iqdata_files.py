"""IQData with the outside: recordings in every marker's format, named
queues fed by other tasks or by a reader, and the upload of its record."""
import http.server
import json
import os
import struct
import subprocess
import threading

import numpy as np
import pytest
import soundfile

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// A one-channel block: sample i is (i / 1000, -i / 2000).
function block(n) {
    var iq = new IQData();
    iq.setLength(n, 1);
    var a = new Float32Array(2 * n);
    for (var i = 0; i < n; i++) { a[2 * i] = i / 1000; a[2 * i + 1] = -i / 2000; }
    iq.setSamples(0, a);
    iq.setSampleRate(48000);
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


def values(r, dump_lines=False):
    """The out() values; a dump's lines (which follow them) left out."""
    lines = r.lines()
    if dump_lines:
        lines = lines[:lines.index("IQData object dump:")]
    return [l if l.startswith("ERR:") or l == "undefined" else json.loads(l) for l in lines]


def complex_file(n, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex64)


def wav_bytes(frames, rate, subtype="PCM_16", channels=2):
    import io
    buf = io.BytesIO()
    soundfile.write(buf, frames.reshape(-1, channels), rate, format="WAV", subtype=subtype)
    return buf.getvalue()


def record(block):
    """The serialised record of a dict describing a block (CF32 payload)."""
    head = struct.pack("<iqqqIHBffBdddi", 1, block["centre"], block["ts"], block["rate"], block["length"],
                       block["channels"], 0, 1.0, 0.0, 1 if block.get("fix") else 0, block.get("lat", 0.0),
                       block.get("lon", 0.0), block.get("alt", 0.0), 2)
    text = block.get("text", b"")
    tail = struct.pack("<I", len(text)) + text + (b"\0" if text else b"")
    return head + block["payload"] + tail


def blocks_file(*blocks):
    """A block-structured recording: a 54-byte header before each CF32 block."""
    out = b""
    for b in blocks:
        out += struct.pack("<IdffII4I6si", 2, 145000000.0, 1000.5, 250000.0, 0, 2, 0, 0, 0, 0, b"\0" * 6, len(b))
        out += b.astype(np.complex64).tobytes()
    return out


def test_load_every_loading_marker():
    x = complex_file(1000000)
    raw = x.tobytes()  # 8,000,000 bytes
    assert len(raw) == 8000000
    w = np.stack([np.linspace(-0.5, 0.5, 300), np.linspace(0.25, -0.25, 300)], axis=1).astype(np.float32)
    r = run("""
        function show(path) {
            var iq = new IQData();
            var ok = iq.loadFromFile(path);
            out([ok, iq.getLength(), iq.getSampleRate(), iq.getCenterFrequency(),
                 Math.abs(iq.getTimestamp() - Date.now()) < 60000]);
            var n = iq.getLength();
            out(n ? samples(iq, 0, 2).concat(samples(iq, n - 1, 1)) : []);
            return iq;
        }
        show("rec.cf32");
        show("rec.cs16");
        show("x.wav.cf32");
        show("blocks.rec");
        var kept = block(10);
        out(kept.loadFromFile("missing.wav"));
        out(kept.getLength());
        out(kept.loadFromFile("missing"));
        out(kept.getLength());
        var junk = block(10);
        out(junk.loadFromFile("x.cs8"));   // read as the block-structured format: not valid
        out(junk.getLength());
        out([new IQData().loadFromFile(""), new IQData().loadFromFile(5)]);
        var named = new IQData("");
        named.loadFromFile("rec.cf32");
        named.dump();
        """, files={"rec.cf32": raw, "rec.cs16": raw, "x.wav.cf32": wav_bytes(w, 22050, "FLOAT"),
                    "x.cs8": b"\x01\x02" * 100, "blocks.rec": blocks_file(x[:100], x[100:150])})
    v = values(r, dump_lines=True)
    f32 = lambda a: [float(np.float32(t)) for t in a]
    assert v[0] == [True, 1000000, 1000000, 0, True]
    assert v[1] == f32([x[0].real, x[0].imag, x[1].real, x[1].imag, x[-1].real, x[-1].imag])
    i16 = np.frombuffer(raw, dtype="<i2").astype(np.float32) / np.float32(32767)
    assert v[2] == [True, 2000000, 1000000, 0, True]
    assert v[3] == f32([i16[0], i16[1], i16[2], i16[3], i16[-2], i16[-1]])
    assert v[4] == [True, 300, 22050, 0, True]
    assert v[5] == f32([w[0, 0], w[0, 1], w[1, 0], w[1, 1], w[-1, 0], w[-1, 1]])
    # The block-structured recording: its blocks in order, centre plus offset.
    assert v[6] == [True, 150, 250000, 145.001, True]
    assert v[7] == f32([x[0].real, x[0].imag, x[1].real, x[1].imag, x[149].real, x[149].imag])
    del v[6:8]
    assert v[6:12] == [False, 10, False, 0, False, 0]
    assert " name       : FILE:rec.cf32" in r.out
    assert v[12] == [False, False]


def two_channels(n):
    i = np.arange(n)
    ch0 = (i / 1000 - 1j * i / 2000).astype(np.complex64)
    ch1 = (0.5 - i / 400 + 0.25j * np.ones(n)).astype(np.complex64)
    return ch0, ch1


def test_save_every_saving_marker_and_read_back(tmp_path):
    ch0, ch1 = two_channels(100)
    (tmp_path / "two.sdr").write_bytes(record({"centre": 433920000, "ts": 5, "rate": 48000, "length": 100,
                                                "channels": 2, "payload": ch0.tobytes() + ch1.tobytes()}))
    r = run("""
        var iq = new IQData();
        iq.loadFromFile("two.sdr");
        iq.setAttribute({tag: "x"});
        out(["a.cf32", "a.fc32", "a.iq32", "a.cs8", "a.sdr", "a.wav"].map(function (p) { return iq.saveToFile(p); }));
        out(iq.saveToFile("c1.cs16", 1));
        out(iq.saveToFile("c1.cf32", 1));
        out(iq.saveToFile("c5.cs16", 5));      // no channel 5: nothing written
        out(iq.saveToFile("out.iq"));
        out(iq.saveToFile("no/such/folder/a.cf32"));
        out(iq.appendToFile("a.cf32"));
        out(iq.appendToFile("a.wav"));
        out([iq.saveToFile(), iq.saveToFile(7), new IQData().saveToFile("e.cf32")]);
        out(["a.fc32", "a.iq32", "c1.cs16"].map(function (p) {
            var b = new IQData(); b.loadFromFile(p); return [b.getLength()].concat(samples(b, 1, 1));
        }));
        var back = new IQData();
        out(back.loadFromFile("a.sdr"));
        out([back.getLength(), back.getChannelCount(), back.getSampleRate(), back.getCenterFrequency(),
             back.getAttribute(), samples(back, 99, 1)]);
        """, folder=str(tmp_path))
    v = values(r)
    assert v[:8] == [[True] * 6, True, True, False, False, False, True, True]
    assert v[8] == [None, None, False]  # undefined in an array
    assert "a.wav" not in r.err, r.err
    cf = np.fromfile(tmp_path / "a.cf32", dtype=np.complex64)
    assert len(cf) == 200 and np.array_equal(cf[:100], ch0) and np.array_equal(cf[100:], ch0)
    for name in ("a.fc32", "a.iq32"):
        assert np.array_equal(np.fromfile(tmp_path / name, dtype=np.complex64), ch0)
    assert np.array_equal(np.fromfile(tmp_path / "c1.cf32", dtype=np.complex64), ch1)
    scaled = lambda x, full: np.trunc(np.clip(x.astype(np.float32) * np.float32(full), -full, full))
    cs8 = np.fromfile(tmp_path / "a.cs8", dtype=np.int8)
    assert np.array_equal(cs8[0::2], scaled(ch0.real, 127)) and np.array_equal(cs8[1::2], scaled(ch0.imag, 127))
    c1 = np.fromfile(tmp_path / "c1.cs16", dtype="<i2")
    assert np.array_equal(c1[0::2], scaled(ch1.real, 32767)) and np.array_equal(c1[1::2], scaled(ch1.imag, 32767))
    assert not (tmp_path / "out.iq").exists()
    # appendToFile added the block again.
    wav, rate = soundfile.read(tmp_path / "a.wav", dtype="float32")
    info = soundfile.info(tmp_path / "a.wav")
    assert (info.frames, info.channels, info.subtype, rate) == (200, 2, "PCM_16", 48000)
    for half in (wav[:100], wav[100:]):
        assert np.allclose(half[:, 0], ch0.real, atol=1 / 16000) and np.allclose(half[:, 1], ch0.imag, atol=1 / 16000)
    rec = (tmp_path / "a.sdr").read_bytes()
    assert len(rec) == 77 + 100 * 2 * 8 + len('{"tag":"x"}')
    f32 = lambda c: [float(c.real), float(c.imag)]
    c1_back = [float(np.float32(c1[2]) / np.float32(32767)), float(np.float32(c1[3]) / np.float32(32767))]
    assert v[9] == [[100] + f32(ch0[1]), [100] + f32(ch0[1]), [100] + c1_back]
    del v[9]
    assert v[9] is True
    assert v[10][:5] == [100, 2, 48000, 433.92, {"tag": "x"}]
    assert v[10][5] == [float(ch0[99].real), float(ch0[99].imag)]


# What is at rec.wav before four appends of a 48 kHz block: (name, how it
# is made, frames there before or -1 when it must be left as it is, the
# reason said).
APPENDS = [
    ("saved at the same rate", "saved", 48000, ""),
    ("no file", "none", 0, ""),
    ("other rate", "saved at 44100", -1, "its sample rate is 44100 Hz, not 48000 Hz"),
    ("one channel", "mono", -1, "it has 1 channel(s), not 2"),
    ("the library's own WAV", "library", -1, "not a WAV file of this program's 16-bit form"),
    ("float samples", "float", -1, "not a WAV file of this program's 16-bit form"),
    ("a chunk after the samples", "chunk", -1, "it holds 192092 bytes, its header declares 192080"),
]


@pytest.mark.parametrize("kind,had,why", [a[1:] for a in APPENDS], ids=[a[0] for a in APPENDS])
def test_append_to_a_wav_file_adds_frames_or_leaves_it_as_it_was(tmp_path, kind, had, why):
    """appendToFile adds to a WAV file of ours at the block's rate, four
    times over; any other file answers false with one line and stays byte
    for byte as it was."""
    wav = tmp_path / "rec.wav"
    saved = 'var b = block(48000); b.setSampleRate(%d); out(b.saveToFile("rec.wav"));'
    if kind in ("saved", "chunk"):
        run(saved % 48000, folder=str(tmp_path))
    elif kind == "saved at 44100":
        run(saved % 44100, folder=str(tmp_path))
    elif kind == "mono":
        run('var w = new WaveWriter(); w.createWavFile("rec.wav", 48000, 1); w.close();', folder=str(tmp_path))
    elif kind in ("library", "float"):
        frames = np.arange(2 * 4800, dtype=np.int16).reshape(-1, 2)
        soundfile.write(wav, frames if kind == "library" else frames / 32768, 48000,
                        subtype="PCM_16" if kind == "library" else "FLOAT")
    if kind == "chunk":
        with open(wav, "ab") as f:
            f.write(b"LIST" + struct.pack("<I", 4) + b"INFO")
    before = wav.read_bytes() if wav.exists() else None
    r = run("""
        var iq = block(1000);
        out([1, 2, 3, 4].map(function () { return iq.appendToFile("rec.wav"); }));
        """, folder=str(tmp_path))
    said = [l for l in r.err.splitlines() if "rec.wav" in l]
    if had < 0:
        assert values(r) == [[False] * 4], r.err
        assert wav.read_bytes() == before
        # One line, its repeats counted.
        line = "\33[43m[ERROR]\33[0m cannot append to WAV file rec.wav: %s; it is left as it was" % why
        assert said[0] == line and all(l.startswith(line + " [3 more like this since ") for l in said[1:]), r.err
        assert len(said) <= 2, r.err
        return
    assert values(r) == [[True] * 4] and said == [], r.err
    info = soundfile.info(wav)
    assert (info.frames, info.channels, info.samplerate, info.subtype) == (had + 4000, 2, 48000, "PCM_16")
    got = soundfile.read(wav, dtype="int16")[0]
    i = np.arange(1000, dtype=np.float32)
    one = np.rint(np.stack([i / np.float32(1000), -i / np.float32(2000)], axis=1) * np.float32(32767)).astype(np.int16)
    for k in range(4):
        assert np.array_equal(got[had + 1000 * k:had + 1000 * (k + 1)], one), k
    sox = subprocess.run(["sox", "--i", "-s", str(wav)], capture_output=True, text=True, timeout=30)
    assert sox.stdout.strip() == str(had + 4000), sox.stderr


def test_sdr_records_round_trip_and_a_bad_first_record_changes_nothing(tmp_path):
    payload = complex_file(4).tobytes()
    good = record({"centre": 100000000, "ts": 1234, "rate": 250000, "length": 4, "channels": 1,
                   "payload": payload, "text": b'{"a":1}', "fix": True, "lat": 45.5, "lon": 7.25, "alt": 300.0})
    (tmp_path / "two.sdr").write_bytes(good + good)
    (tmp_path / "bad.sdr").write_bytes(struct.pack("<i", 5) + good[4:])
    (tmp_path / "empty.sdr").write_bytes(b"")
    r = run("""
        var iq = new IQData();
        out(iq.loadFromFile("two.sdr"));
        out([iq.getLength(), iq.getTimestamp(), iq.getSampleRate(), iq.getCenterFrequency(), iq.getGPS(),
             iq.getAttribute()]);
        out(iq.loadFromFile("bad.sdr"));
        out(iq.getLength());
        out(iq.loadFromFile("empty.sdr"));
        out(iq.getLength());
        """, folder=str(tmp_path))
    v = values(r)
    assert v == [True, [4, 1234, 250000, 100, {"gps_fix": True, "latitude_N": 45.5, "longitude_E": 7.25,
                                                 "altitude": 300}, {"a": 1}], False, 4, False, 4]
    assert "Version magic not valid" in r.err


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    bodies = []

    def log_message(self, *a):
        pass

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Recorder.bodies.append(body)
        status = 500 if self.path.endswith("fail") else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


@pytest.fixture
def http_peer():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.daemon_threads = True
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    Recorder.bodies = []
    yield server.server_address[1]
    server.shutdown()
    t.join(5)


def test_http_post_sends_the_record(http_peer, tmp_path):
    x = complex_file(50, 7)
    (tmp_path / "x.cf32").write_bytes(x.tobytes())
    r = run("""
        var iq = new IQData();
        iq.loadFromFile("x.cf32");
        iq.setSampleRate(96000);
        iq.setCenterFrequency(145.5);
        iq.setAttribute({k: [1, 2]});
        out(iq.getTimestamp());
        out(iq.httpPost("http://127.0.0.1:%d/up"));
        out(iq.httpPost("http://127.0.0.1:%d/up-fail"));
        out(iq.httpPost());
        err(function () { iq.httpPost(""); });
        err(function () { iq.httpPost(3); });
        out(new IQData().httpPost("http://127.0.0.1:%d/up"));
        """ % (http_peer, http_peer, http_peer), folder=str(tmp_path))
    v = values(r)
    ts = v[0]
    assert v[1:] == [True, False, "undefined", "ERR:IQData::httpPost() error check parameters.",
                     "ERR:IQData::httpPost() error check parameters.", False]
    want = record({"centre": 145500000, "ts": ts, "rate": 96000, "length": 50, "channels": 1,
                   "payload": x.tobytes(), "text": b'{"k":[1,2]}'})
    assert Recorder.bodies[0] == want
    assert len(Recorder.bodies) == 2


def test_read_from_queue_fed_by_another_task():
    r = run("""
        var q = Queues.create("rq");
        var t = createTask("feeder.js");
        var iq = new IQData();
        var got = [];
        for (var i = 0; i < 3; i++) { out(iq.readFromQueue(q)); got.push(iq.getLength()); }
        out(got);
        waitTask(t);
        out([iq.readFromQueue({}), iq.readFromQueue(5), new IQData(3).readFromQueue(q)]);
        """, files={"feeder.js": PRELUDE + """
        var q = Queues.create("rq");
        for (var i = 1; i <= 3; i++) { sleep(20); q.enqueue(block(i * 10)); }
        """})
    assert values(r) == [True, True, True, [10, 20, 30], [False, False, False]]


def test_read_from_queue_after_the_reader_ended():
    n = 2500
    a = np.zeros(2 * n, dtype="<i2")
    r = run("""
        var q = Queues.create("rr");
        q.readFromFile("x.cs16", {block_size: 1000});
        var iq = new IQData();
        var lengths = [];
        while (iq.readFromQueue(q)) lengths.push(iq.getLength());
        out(lengths);
        var t0 = Date.now();
        out(iq.readFromQueue(q));
        out(Date.now() - t0 < 1000);
        """, files={"x.cs16": a.tobytes()})
    assert values(r) == [[1000, 1000, 500, 0], False, True]


def test_a_task_waiting_in_read_from_queue_ends_on_kill():
    r = run("""
        Queues.create("rk");
        var t = createTask("child.js");
        sleep(200);
        out(isTaskRunning(t));
        var t0 = timestamp();
        System.kill(t);
        waitTask(t);
        out([isTaskRunning(t), timestamp() - t0 < 2000]);
        """, files={"child.js": "new IQData().readFromQueue(Queues.create('rk')); print('not reached');"})
    assert values(r) == [True, [False, True]]
    assert "] killed\n" in r.err
    assert "not reached" not in r.out
