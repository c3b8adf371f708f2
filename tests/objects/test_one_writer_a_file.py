"""One writer a file: appends and saves onto a file a recording of the
program has open (a WaveWriter, a queue's writer) are refused with one line
and leave it as it was; two tasks appending to one file never mix their
blocks; a raw file that ends inside a sample, and a channel the block lacks,
are refused before the file is touched. Every true is a fact on disk (the
frames there and, in a WAV file, declared), every false leaves nothing."""
import collections
import fcntl
import json
import os
import struct
import subprocess

import numpy as np
import pytest
import soundfile

from tavexrun import OUT_JS, TAVEX, run_ok, time_bound_ms, values, wait_until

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


def test_a_refused_save_has_a_line_of_its_own(tmp_path):
    """Appends and saves refused one file each say so: a save is not counted
    under the appends' line, nor a WAV save under a WaveWriter's create."""
    r = run_ok(PRELUDE + """
        var q = Queues.create("idle");
        out(q.writeToFile("q.cs16"));
        var b = block(100, 0.5, -0.5);
        out([b.appendToFile("q.cs16"), b.appendToFile("q.cs16"), b.saveToFile("q.cs16"), b.saveToFile("q.cs16")]);
        q.stop();
        var w = new WaveWriter();
        out(w.createWavFile("w.wav", 48000, 2));
        out([new WaveWriter().createWavFile("w.wav", 48000, 2), b.saveToFile("w.wav"), b.saveToFile("w.wav")]);
        w.close();
        """, folder=str(tmp_path))
    assert values(r) == [True, [False] * 4, True, [False] * 3], r.err
    said = [l for l in r.err.splitlines() if "q.cs16" in l]
    for what in ("cannot append to file", "cannot write file"):
        assert "\33[43m[ERROR]\33[0m %s q.cs16: %s; it is left as it was" % (what, HELD) in said, said
    said = [l for l in r.err.splitlines() if "w.wav" in l]
    # The save's repeat is counted at the end.
    assert said[:2] == ["\33[43m[ERROR]\33[0m cannot create WAV file w.wav: " + HELD,
                        "\33[43m[ERROR]\33[0m cannot save WAV file w.wav: " + HELD], said
    assert len(said) == 3 and "[1 more like this since " in said[2], said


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


# Every writer of the program that empties or adds to a file, with the
# answer it gives when it cannot (its failure answer) and what its line says.
OTHER_WRITERS = [
    ("IQData.appendToFile", 'block(4800, 0.5, -0.5).appendToFile(REC)', False, "cannot append to"),
    ("IQData.saveToFile", 'block(4800, 0.5, -0.5).saveToFile(REC)', False, "cannot "),
    ("FloatData.saveToFile", '(function () { var f = new FloatData("f"); f.setLength(100); f.setSampleRate(8000); '
                             'return f.saveToFile(REC); })()', False, "cannot "),
    ("writeToFile", 'Queues.create("other").writeToFile(REC)', False, "writeToFile"),
    ("createWavFile", 'new WaveWriter().createWavFile(REC, 48000, 2)', False, "cannot create WAV file"),
    ("IO.fwrite", 'IO.fwrite(REC, "text")', 0, "cannot write file"),
    ("IO.fwritestr", 'IO.fwritestr(REC, "text")', -1, "cannot write file"),
    ("IO.fappend", 'IO.fappend(REC, "text")', -1, "cannot append to file"),
    ("IO.fappendstr", 'IO.fappendstr(REC, "hello")', 0, "cannot append to file"),
    ("JImage.saveToFile", '(function () { var i = new JImage(); i.setDimensions(8, 8); return i.saveToFile(REC); })()',
     False, "cannot save image"),
    # A name moved onto the recording would replace its file under it.
    ("IO.frename", 'IO.fwrite(REC + ".new", "x") > 0 && IO.frename(REC + ".new", REC)', False,
     "cannot rename onto file"),
]

TRY_WRITERS = "var said = [];\n" + "".join("said.push(%s);\n" % js for _, js, _, _ in OTHER_WRITERS) + "out(said);\n"

# A records REC (a WaveWriter's WAV file, or a queue's raw file) in bursts of
# 4,800 frames of (0.25, 0.25) until DONE is there.
RECORD_UNTIL_DONE = {
    "WaveWriter": """
        var w = new WaveWriter();
        out(w.createWavFile(REC, 48000, 2));
        function burst() { w.addSamples(block(4800, 0.25, 0.25)); }
        function end() { w.close(); }
        """,
    "queue": """
        var q = Queues.create("recq");
        out(q.writeToFile(REC));
        function burst() { q.enqueue(block(4800, 0.25, 0.25)); }
        function end() { q.stop(); }
        """,
}
RECORD_LOOP = """
    burst();
    IO.fwrite(READY, "1");
    var bursts = 1;
    for (; bursts < 3000 && IO.getfsize(DONE) == 0; bursts++) { burst(); sleep(100); }
    end();
    out(bursts);
    """


def recorded_frames(path, wav):
    """The frames in A's recording: declared (a WAV file's header agrees with
    its size), every one A's (0.25, 0.25)."""
    if wav:
        assert soundfile.info(path).channels == 2
        x = soundfile.read(path, dtype="int16")[0]
        assert os.path.getsize(path) == 80 + 4 * len(x)
    else:
        x = np.fromfile(path, dtype="<i2").reshape(-1, 2)
    assert np.all(x == 8191) or np.all(x == 8192), np.unique(x)
    return len(x)


@pytest.mark.parametrize("recorder, name", [("WaveWriter", "rec.wav"), ("queue", "rec.cs16")])
def test_every_other_writer_is_refused_a_recording(tmp_path, recorder, name):
    """Task A records; task B tries each writer on the file: each gives its
    failure answer after one line, and the file is A's alone."""
    rec = str(tmp_path / name)
    consts = 'var REC = "%s", READY = "%s", DONE = "%s";\n' % (rec, tmp_path / "ready", tmp_path / "done")
    r = run_ok(PRELUDE + consts + RECORDER_UNTIL_DONE_FIX(recorder) + """
        var b = createTask("b.js");
        waitTask(b);
        IO.fwrite(DONE, "1");
        """ + RECORD_LOOP, files={"b.js": PRELUDE + consts + TRY_WRITERS}, folder=str(tmp_path),
        timeout=time_bound_ms(60000) // 1000)
    first, bursts = values(r)
    assert first is True, r.err
    assert values(r, "(task:1)> ") == [[w[2] for w in OTHER_WRITERS]], r.out + r.err
    said = [l for l in r.err.splitlines() if rec in l]
    for writer, _, _, words in OTHER_WRITERS:
        assert any(words in l and HELD in l for l in said), (writer, said)
    # One line each (the save's its own, not counted under the append's).
    assert len(said) == len(OTHER_WRITERS), said
    assert recorded_frames(rec, name.endswith(".wav")) == 4800 * (1 + bursts)  # the burst before B too


def RECORDER_UNTIL_DONE_FIX(recorder):
    # B runs while A's first burst is in: the queue's writer has opened its
    # file by then.
    return RECORD_UNTIL_DONE[recorder] + "burst(); sleep(300);\n"


def start_run(folder, script, args=None):
    """Another run of the program, on script in its own folder."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "boot.js"), "w") as f:
        f.write(script)
    cmd = [TAVEX, "-f", "boot.js"] + (["--args", args] if args else [])
    return subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("a run did not end in time:\n" + out[-3000:] + err[-3000:])
    assert proc.returncode == 0, out[-3000:] + err[-3000:]
    return out, err


OTHER_HELD = "a recording of another run of this program is writing it"


@pytest.mark.parametrize("recorder, name", [("WaveWriter", "rec.wav"), ("queue", "rec.cs16")])
def test_another_run_is_refused_a_recording(tmp_path, recorder, name):
    """Run A records; run B (another process of the program) appends 4,800
    marked frames every 0.7 s, then tries every other writer: each false
    (or its failure answer) with one line, A's recording whole and declared."""
    rec, ready, done = str(tmp_path / name), str(tmp_path / "ready"), str(tmp_path / "done")
    consts = 'var REC = "%s", READY = "%s", DONE = "%s";\n' % (rec, ready, done)
    a = start_run(str(tmp_path / "a"), PRELUDE + consts + RECORD_UNTIL_DONE[recorder] + RECORD_LOOP)
    try:
        assert wait_until(lambda: os.path.exists(ready) or a.poll() is not None, 30), "A did not start"
        b = start_run(str(tmp_path / "b"), PRELUDE + consts + """
            var appends = [];
            for (var k = 1; k <= 6; k++) { appends.push(block(4800, 0.5, -0.1 * k).appendToFile(REC)); sleep(700); }
            out(appends);
            """ + TRY_WRITERS)
        b_out, b_err = finish(b, time_bound_ms(60000) / 1000)
    finally:
        open(done, "w").write("1")
    a_out, a_err = finish(a, time_bound_ms(60000) / 1000)
    assert [json.loads(l[10:]) for l in b_out.splitlines() if l.startswith("(boot:0)> ")] == [
        [False] * 6, [w[2] for w in OTHER_WRITERS]], b_out + b_err
    said = [l for l in b_err.splitlines() if rec in l]
    for writer, _, _, words in [("appendToFile", "", False, "cannot append to")] + OTHER_WRITERS:
        assert any(words in l and OTHER_HELD in l for l in said), (writer, said)
    assert len(said) <= len(OTHER_WRITERS) + 1, said
    assert "error" not in a_err.lower(), a_err
    bursts = [json.loads(l[10:]) for l in a_out.splitlines() if l.startswith("(boot:0)> ")][-1]
    assert recorded_frames(rec, name.endswith(".wav")) == 4800 * bursts


FOREIGN_HELD = "another process holds a lock on it"


def whole_file_lock(fd, ofd):
    """A write lock over the whole file (every offset), as another program
    takes it: on the open file description, or the process's own (POSIX)."""
    if ofd:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    else:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


@pytest.mark.parametrize("ofd", [True, False], ids=["description", "process"])
def test_another_programs_lock_is_said_as_such(tmp_path, ofd):
    """Another program (not a run of this one) holds a whole-file lock: every
    writer is refused with its failure answer, its line says that another
    process holds a lock, and the file is left as it was."""
    rec = str(tmp_path / "rec.wav")
    with open(rec, "wb") as f:
        f.write(b"not ours")
    fd = os.open(rec, os.O_RDWR)
    try:
        whole_file_lock(fd, ofd)
        r = run_ok(PRELUDE + 'var REC = "%s";\n' % rec + TRY_WRITERS, folder=str(tmp_path))
    finally:
        os.close(fd)
    assert values(r) == [[w[2] for w in OTHER_WRITERS]], r.out + r.err
    said = [l for l in r.err.splitlines() if rec in l]
    for writer, _, _, words in OTHER_WRITERS:
        assert any(words in l and FOREIGN_HELD in l for l in said), (writer, said)
    assert not [l for l in said if "this program" in l], said
    with open(rec, "rb") as f:
        assert f.read() == b"not ours"


@pytest.mark.parametrize("name", ["rec.wav", "rec.cs16"])
def test_two_runs_appending_at_once_never_lose_a_true_block(tmp_path, name):
    """Two processes of the program each append 1,000 marked blocks to one
    file: every true block is there once and whole, a WAV header declares
    every frame, and none is refused (a save of the other run is waited for)."""
    blocks = 1000
    path = str(tmp_path / name)
    runs = [start_run(str(tmp_path / str(t)), APPENDER % {"blocks": blocks, "name": path}, str(t)) for t in (1, 2)]
    answers = {}
    for t, run in zip((1, 2), runs):
        out, err = finish(run, time_bound_ms(300000) / 1000)
        said = [l.rsplit(" ", 1)[1] for l in out.splitlines() if "> task " in l]
        assert len(said) == 1 and len(said[0]) == blocks, out + err
        answers[t] = said[0]
    if name.endswith(".wav"):
        frames = soundfile.read(path, dtype="int16")[0].astype(int)
        assert os.path.getsize(path) == 80 + 4 * len(frames)  # nothing undeclared
    else:
        frames = np.fromfile(path, dtype="<i2").reshape(-1, 2).astype(int)
    assert len(frames) % 200 == 0
    runs = frames.reshape(-1, 200, 2)
    assert np.all(runs == runs[:, :1, :]), "blocks interleaved"
    found = collections.Counter(map(tuple, runs[:, 0, :].tolist()))
    for t, said in answers.items():
        for k, answer in enumerate(said, 1):
            assert found.get((1000 * t, k), 0) == (1 if answer == "1" else 0), (t, k, answer)
    assert answers == {1: "1" * blocks, 2: "1" * blocks}
