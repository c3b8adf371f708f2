"""One writer a file: appends and saves onto a file a recording of the
program has open (a WaveWriter, a queue's writer) are refused with one line
and leave it as it was; two tasks appending to one file never mix their
blocks; a raw file that ends inside a sample, and a channel the block lacks,
are refused before the file is touched. Every true is a fact on disk (the
frames there and, in a WAV file, declared), every false leaves nothing."""
import collections
import os

import numpy as np
import pytest
import soundfile

from tavexrun import OUT_JS, run_ok, time_bound_ms, values

# block(n, i, q): n frames of the constant sample (i, q) at 48 kHz.
PRELUDE = OUT_JS + """
function block(n, i, q) {
    var iq = new IQData(); iq.setLength(n, 1);
    var a = new Float32Array(2 * n);
    for (var k = 0; k < n; k++) { a[2 * k] = i; a[2 * k + 1] = q; }
    iq.setSamples(0, a); iq.setSampleRate(48000);
    return iq;
}
"""

HELD = "a recording of this program is writing it"

# Task A's recording of rec.wav, in bursts of 24,000 frames of (0.25, 0.25),
# while task B tries the file.
RECORDERS = {
    "WaveWriter": ("""
        var w = new WaveWriter();
        out(w.createWavFile("rec.wav", 48000, 2));
        function burst() { w.addSamples(block(24000, 0.25, 0.25)); }
        function end() { w.close(); }
        """),
    "queue": ("""
        var q = Queues.create("recq");
        out(q.writeToFile("rec.wav"));
        function burst() { q.enqueue(block(24000, 0.25, 0.25)); }
        function end() { q.stop(); }
        """),
}

RECORDER_B = PRELUDE + """
var said = [];
for (var k = 1; k <= 3; k++) {
    said.push(block(4800, 0.5, -0.1 * k).appendToFile("rec.wav"));
    sleep(150);
}
said.push(block(4800, 0.5, -0.4).saveToFile("rec.wav"));
said.push(Queues.create("other").writeToFile("rec.wav"));
said.push(new WaveWriter().createWavFile("rec.wav", 48000, 2));
print(JSON.stringify(said));
"""


@pytest.mark.parametrize("recorder", sorted(RECORDERS))
def test_an_append_onto_a_recording_in_progress_is_refused_and_the_recording_kept(tmp_path, recorder):
    r = run_ok(PRELUDE + RECORDERS[recorder] + """
        // B comes before the first burst: a queue's writer opens its file
        // only then, yet the file is the recording's from writeToFile on.
        var b = createTask("b.js");
        for (var k = 0; k < 6; k++) { burst(); sleep(150); }
        waitTask(b);
        end();
        // Once the recording is closed, the file takes appends again.
        out(block(4800, 0.5, -0.5).appendToFile("rec.wav"));
        """, files={"b.js": RECORDER_B}, folder=str(tmp_path), timeout=time_bound_ms(60000) // 1000)
    assert values(r) == [True, True], r.err
    assert values(r, "(task:1)> ") == [[False] * 6], r.out + r.err
    said = [l for l in r.err.splitlines() if "rec.wav" in l]
    # One line for the appends (their repeats counted), one for the save,
    # one each for the other writers.
    assert said[0] == "\33[43m[ERROR]\33[0m cannot append to WAV file rec.wav: %s; it is left as it was" % HELD, said
    assert any("cannot create WAV file rec.wav: " + HELD in l for l in said), said
    assert any("recq" not in l and HELD in l and "writeToFile" in l for l in said), said
    assert len(said) <= 6, said
    # A's 144,000 frames, all declared, then the last append's 4,800.
    info = soundfile.info(tmp_path / "rec.wav")
    assert (info.frames, info.channels, info.samplerate) == (148800, 2, 48000)
    assert os.path.getsize(tmp_path / "rec.wav") == 80 + 4 * 148800
    x = soundfile.read(tmp_path / "rec.wav", dtype="int16")[0]
    assert np.all(x[:144000] == 8192)
    assert np.all(x[144000:, 1] == -16384)


def test_a_queue_holds_its_file_from_write_to_file_on(tmp_path):
    """Before its first block the queue's writer has not opened its file:
    an append then would be cut off by that first open."""
    r = run_ok(PRELUDE + """
        var q = Queues.create("idle");
        out(q.writeToFile("q.cs16"));
        out(block(100, 0.5, -0.5).appendToFile("q.cs16"));
        out(new WaveWriter().createWavFile("q.cs16", 48000, 2));
        out(Queues.create("other").writeToFile("q.cs16"));
        out(IO.ls(".").files.some(function (e) { return e.file == "q.cs16"; }));  // none made for them
        q.stop();
        out(block(100, 0.5, -0.5).appendToFile("q.cs16"));
        """, folder=str(tmp_path))
    assert values(r) == [True, False, False, False, False, True], r.err
    assert os.path.getsize(tmp_path / "q.cs16") == 400
    assert HELD in r.err


# Two tasks append N marked blocks each to one file at once: block k of task
# t holds frames (1000 t + 1/4, k + 1/4) / 32767, which every format's
# conversion to 16 bits (rounded or truncated) takes to (1000 t, k).
APPENDER = PRELUDE + """
var t = parseInt(argv(0)), n = 200, said = "";
var a = new Float32Array(2 * n), iq = new IQData();
iq.setLength(n, 1); iq.setSampleRate(48000);
for (var k = 1; k <= %(blocks)d; k++) {
    for (var j = 0; j < n; j++) { a[2 * j] = (1000 * t + 0.25) / 32767; a[2 * j + 1] = (k + 0.25) / 32767; }
    iq.setSamples(0, a);
    said += iq.appendToFile("%(name)s") ? "1" : "0";
}
print("task " + t + " " + said);
"""


@pytest.mark.parametrize("name", ["rec.wav", "rec.cf32", "rec.cs16"])
def test_two_tasks_appending_at_once_never_mix_their_blocks(tmp_path, name):
    blocks = 600
    r = run_ok("""
        var a = createTask("append.js", 1), b = createTask("append.js", 2);
        waitTask(a); waitTask(b);
        """, files={"append.js": APPENDER % {"blocks": blocks, "name": name}}, folder=str(tmp_path),
        timeout=time_bound_ms(120000) // 1000)
    answers = {}
    for line in r.out.splitlines():
        if "> task " in line:
            _, t, said = line.rsplit(" ", 2)
            answers[int(t)] = said
    assert sorted(answers) == [1, 2] and all(len(s) == blocks for s in answers.values()), r.out
    path = tmp_path / name
    if name.endswith(".wav"):
        frames = soundfile.read(path, dtype="int16")[0].astype(int)
        assert os.path.getsize(path) == 80 + 4 * len(frames)  # nothing undeclared
    elif name.endswith(".cf32"):
        c = np.fromfile(path, dtype=np.complex64)
        frames = np.trunc(np.stack([c.real, c.imag], 1) * 32767).astype(int)
    else:
        frames = np.fromfile(path, dtype="<i2").reshape(-1, 2).astype(int)
    # Each block whole and in one piece: runs of 200 equal frames.
    assert len(frames) % 200 == 0
    runs = frames.reshape(-1, 200, 2)
    assert np.all(runs == runs[:, :1, :]), "blocks interleaved"
    found = collections.Counter(map(tuple, runs[:, 0, :].tolist()))
    for t, said in answers.items():
        for k, answer in enumerate(said, 1):
            assert found.get((1000 * t, k), 0) == (1 if answer == "1" else 0), (t, k, answer)
    # A save waits for the other task's: none is refused.
    assert answers == {1: "1" * blocks, 2: "1" * blocks}, r.err


# A raw file whose size is no whole number of samples: (name, bytes there,
# sample size, format). Every sample appended after a stray byte would read
# out of step.
RAGGED = [
    ("cs16 of 3 bytes", "x.cs16", 3, 4, "CS16"),
    ("cf32 of 13 bytes", "x.cf32", 13, 8, "CF32"),
    ("fc32 of 4 bytes", "x.fc32", 4, 8, "CF32"),
    ("cs8 of 1 byte", "x.cs8", 1, 2, "CS8"),
]


@pytest.mark.parametrize("name,size,width,kind", [c[1:] for c in RAGGED], ids=[c[0] for c in RAGGED])
def test_an_append_to_a_raw_file_ending_inside_a_sample_is_refused(tmp_path, name, size, width, kind):
    stray = bytes(range(1, size + 1))
    (tmp_path / name).write_bytes(stray)
    (tmp_path / ("whole" + name[1:])).write_bytes(bytes(2 * width))
    r = run_ok(PRELUDE + """
        var b = block(100, 0.5, -0.5);
        out([1, 2, 3].map(function () { return b.appendToFile("%s"); }));
        out(b.appendToFile("whole%s"));
        """ % (name, name[1:]), folder=str(tmp_path))
    assert values(r) == [[False] * 3, True], r.err
    assert (tmp_path / name).read_bytes() == stray
    assert os.path.getsize(tmp_path / ("whole" + name[1:])) == (2 + 100) * width
    said = [l for l in r.err.splitlines() if name in l]
    line = ("\33[43m[ERROR]\33[0m cannot append to file %s: its %d bytes are not a whole number of %d-byte %s "
            "samples; it is left as it was" % (name, size, width, kind))
    assert said[0] == line and len(said) <= 2 and all(l.startswith(line + " [") for l in said[1:]), r.err


def test_a_channel_the_block_lacks_is_refused_before_the_file_is_touched(tmp_path):
    (tmp_path / "there.cf32").write_bytes(bytes(16))
    r = run_ok(PRELUDE + """
        var b = block(100, 0.5, -0.5);
        out(["c.wav", "c.cs16", "c.cf32", "c.cs8"].map(function (p) { return b.saveToFile(p, 1); }));
        out(["d.wav", "d.cs16", "there.cf32"].map(function (p) { return b.appendToFile(p, 3); }));
        out(b.saveToFile("c.sdr", 1));  // a record holds every channel
        """, folder=str(tmp_path))
    assert values(r) == [[False] * 4, [False] * 3, True], r.err
    assert sorted(os.listdir(tmp_path)) == ["boot.js", "c.sdr", "there.cf32"]
    assert (tmp_path / "there.cf32").read_bytes() == bytes(16)
    said = [l for l in r.err.splitlines() if "no channel" in l]
    assert said[0] == ("\33[43m[ERROR]\33[0m cannot save c.wav: the block has no channel 1 (it has 1); the file is "
                       "left as it was"), r.err
    assert "cannot append to there.cf32: the block has no channel 3 (it has 1)" in r.err
    assert len(said) == 7, r.err
