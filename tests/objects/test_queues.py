"""Named sample queues as scripts use them: the module Queues, the class
JSIQQueue across tasks, feeding from and draining into files, and waits that
a kill ends."""
import os
import resource

import numpy as np
import pytest
import soundfile

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// A one-channel block of n samples: sample i = (first + i, -i) / 1000.
function block(n, first) {
    var iq = new IQData();
    iq.setLength(n, 1);
    var a = new Float32Array(2 * n);
    for (var i = 0; i < n; i++) { a[2 * i] = (first + i) / 1000; a[2 * i + 1] = -i / 1000; }
    iq.setSamples(0, a);
    iq.setSampleRate(48000);
    return iq;
}
function first(iq) { var a = new Float32Array(2); iq.getSamples(0, a); return [a[0], a[1]]; }
// Polls cond for up to ms; the polls are bounded.
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def cs16(n):
    """n CS16 samples: I = k, Q = -k."""
    a = np.zeros(2 * n, dtype="<i2")
    a[0::2] = np.arange(n)
    a[1::2] = -np.arange(n)
    return a.tobytes()


def wav(n, rate, channels=2):
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "unused")
    del path
    import io
    buf = io.BytesIO()
    data = np.zeros((n, channels), dtype=np.int16)
    data[:, 0] = np.arange(n) * 10
    if channels == 2:
        data[:, 1] = -np.arange(n) * 10
    soundfile.write(buf, data, rate, format="WAV", subtype="PCM_16")
    return buf.getvalue()


def test_module_create_exists_delete_and_their_errors():
    r = run("""
        out(Queues.exists("m1"));
        var q = Queues.create("m1");
        out([q instanceof JSIQQueue, Queues.exists("m1"), q.getSize()]);
        out([Queues.delete("m1"), Queues.delete("m1"), Queues.exists("m1")]);
        err(function () { Queues.delete(); });
        err(function () { Queues.delete("a", "b"); });
        err(function () { Queues.delete(5); });
        err(function () { Queues.exists(5); });
        err(function () { Queues.exists(); });
        err(function () { Queues.exists(Symbol("s")); });
        out([Queues.create(5), Queues.create(), Queues.create(Symbol("x"))]);
        var none = Queues.create("never made", false);
        out([none instanceof JSIQQueue, none.getSize(), Queues.exists("never made")]);
        out([Queues.create("made", 1).getSize(), Queues.exists("made")]);  // only true counts
        """)
    assert values(r) == [
        False, [True, True, 0], [True, False, False],
        "ERR:Queues.delete( name ? ) name argument missing",
        "ERR:Queues.delete( name ? ) name argument missing",
        "ERR:Queues.delete( name ? ) name argument not valid",
        "ERR:Queues.exists( name ? ) name argument not valid",
        "ERR:Queues.exists( name ? ) name argument missing",
        "ERR:Queues.exists( name ? ) name argument not valid",
        [None, None, None], [True, -1, False], [-1, False],
    ]


def test_unbound_objects_answer_minus_one_false_or_undefined():
    r = run("""
        err(function () { JSIQQueue("x"); });
        var objs = [new JSIQQueue("x"), new JSIQQueue(), new JSIQQueue({}), Queues.create("nope", false)];
        objs.forEach(function (o) {
            out([o.getSize(), o.isFull(), o.flush(), o.stop(), o.enqueue(block(4, 0)), o.isFromRx(),
                 o.isFromFile(), o.readFromFile("a.cs16"), o.writeToFile("a.cs16"), o.isSendingToFile(),
                 o.readFromRx({}), String(o.dequeue()), String(o.dequeue(true))]);
        });
        """)
    v = values(r)
    assert v[0].startswith("ERR:TypeError")
    assert v[1:] == [[-1] + [False] * 10 + ["undefined", "undefined"]] * 4


def test_one_queue_shared_by_name_across_tasks():
    r = run("""
        var q = Queues.create("shared");
        q.enqueue(block(8, 5));
        q.enqueue(block(8, 6));
        var t = createTask("child.js");
        waitTask(t);
        out(q.getSize());
        out(first(q.dequeue()));
        """, files={"child.js": PRELUDE + """
        var q = Queues.create("shared", false);
        print("child size " + q.getSize() + " first " + JSON.stringify(first(q.dequeue())));
        """})
    assert "child size 2 first [0.004999999888241291,0]" in r.out
    assert values(r) == [1, [0.006000000052154064, 0]]


def test_read_from_file_feeds_blocks_stamped_by_the_options_then_an_end():
    r = run("""
        var q = Queues.create("rf");
        out(q.readFromFile("x.cs16", {block_size: 1000, sample_rate: 250000.9, center_freq: 100000000.7}));
        out(q.isFromFile());
        out(q.readFromFile("x.cs16", {}));
        out(q.writeToFile("busy.cf32"));
        for (var i = 0; i < 4; i++) {
            var b = q.dequeue(true);
            out([b.getLength(), b.getSampleRate(), b.getCenterFrequency(), first(b)[0] * 32767]);
        }
        out(waitFor(function () { return !q.isFromFile(); }, 2000));
        out(q.getSize());
        """, files={"x.cs16": cs16(2500)})
    v = values(r)
    assert v[:4] == [True, True, False, False]
    assert [x[:3] for x in v[4:8]] == [[1000, 250000, 100]] * 2 + [[500, 250000, 100], [0, 0, 0]]  # centre in MHz
    assert [round(x[3]) for x in v[4:7]] == [0, 1000, 2000]
    assert v[8:] == [True, 0]
    assert "Cannot start a new file read, already busy" in r.err


def test_read_from_file_defaults_and_wav_rate():
    r = run("""
        var q = Queues.create("rd");
        out(q.readFromFile("x.cs16", {}));
        var b = q.dequeue(true);
        out([b.getLength(), b.getSampleRate(), b.getCenterFrequency()]);
        q.stop(); q.flush();
        out(q.readFromFile("s.wav"));
        b = q.dequeue(true);
        out([b.getLength(), b.getSampleRate()]);
        q.stop(); q.flush();
        """, files={"x.cs16": cs16(70000), "s.wav": wav(3000, 22050)})
    assert values(r) == [True, [65536, 1000000, 0], True, [3000, 22050]]


@pytest.mark.parametrize("path,ok,message", [
    ("a.fc32", False, None),
    ("A.FC32", False, None),
    ("a.txt", False, None),
    ("", False, None),
    ("empty.cs16", False, "empty ?"),
    ("missing.cf32", False, "empty ?"),
    ("dir.WaV/inner.cs16", True, None),  # ".WAV" anywhere wins
    ("plain.cf32", True, None),
])
def test_read_markers(path, ok, message):
    r = run_script(PRELUDE + """
        var q = Queues.create("mk");
        out(q.readFromFile(argv(0)));
        q.stop();
        """, args=path, files={"a.fc32": b"\0" * 64, "A.FC32": b"\0" * 64, "a.txt": b"\0" * 64,
                               "empty.cs16": b"", "dir.WaV/inner.cs16": wav(100, 8000),
                               "plain.cf32": b"\0" * 64})
    assert r.rc == 0, r.err
    assert values(r) == [ok]
    if message:
        assert message in r.err
    else:
        assert "JSIQQueue" not in r.err


def test_write_to_file_markers_and_wav_read_back():
    r = run("""
        var q = Queues.create("wr");
        q.enqueue(block(300, 0));
        q.enqueue(block(200, 300));
        out(q.writeToFile("y.wav"));
        // Still writing: the queue has not ended, so the writer waits for more.
        out(q.writeToFile("again.wav"));
        q.stop();  // an idle queue gets an end block
        out(waitFor(function () { return !q.isSendingToFile(); }, 2000));
        q.enqueue(block(10, 0)); q.stop();
        out(q.writeToFile("z.FC32"));
        out(waitFor(function () { return !q.isSendingToFile(); }, 2000));
        out(q.writeToFile("n.none"));
        """)
    assert values(r) == [True, False, True, True, True, False]


@pytest.mark.parametrize("path, kind", [
    ("rec.wav.d/x.cs16", "wav"), ("x.wav.part", "wav"), ("b.wav.bak", "wav"), ("c.wavy", "wav"), ("A.WAV", "wav"),
    ("d.cs16.txt", "cs16"), ("x.cs16", "cs16"), ("f.cf32", "cf32"), ("e.sdr.old", "sdr"), ("n.none", None),
])
def test_a_recording_loads_back_by_its_own_path(tmp_path, path, kind):
    """Saves and loads read a path's type alike (its first type found
    anywhere in it): what a queue records, or a block saves, under a path
    loads back by that path, through a block's load and a queue's feed. A
    path that names no type is refused with one line, no file made."""
    os.makedirs(tmp_path / "rec.wav.d")
    r = run_script(PRELUDE + """
        function at(iq, k) { var a = new Float32Array(2); iq.getSamples(k, a); return [a[0], a[1]]; }
        var path = argv(0);
        var q = Queues.create("rec");
        q.enqueue(block(100, 0));
        q.stop();
        out(q.writeToFile(path));
        out(waitFor(function () { return !q.isSendingToFile(); }, 5000));
        var back = new IQData("back");
        out([back.loadFromFile(path), back.getLength(), at(back, 99)]);
        out(block(50, 7).saveToFile(path));
        out([back.loadFromFile(path), back.getLength(), at(back, 49)]);
        var f = Queues.create("feed");
        out(f.readFromFile(path, {block_size: 1000}));
        if (f.isFromFile() || f.getSize() > 0) { var d = f.dequeue(true); out([d.getLength(), at(d, 49)]); }
        f.stop();
        """, args=path, folder=str(tmp_path))
    assert r.rc == 0, r.err
    got = values(r)
    said = [l for l in r.err.splitlines() if "writeToFile" in l]
    if kind is None:
        assert got[:1] == [False], r.err
        assert said == ["JSIQQueue::writeToFile() %s names no file type (.wav, .cs16, .cf32, .fc32, .cs8 or .sdr): "
                        "not written" % path], r.err
        assert not os.path.exists(tmp_path / path)
        return
    assert said == [], r.err
    assert got[:2] == [True, True], r.err
    # Recorded: sample 99 is (0.099, -0.099); saved: sample 49 is (0.056, -0.049).
    for (ok, n, (i, q)), (want_n, want) in zip([got[2], got[4]], [(100, (0.099, -0.099)), (50, (0.056, -0.049))]):
        assert (ok, n) == (True, want_n), r.err
        assert (i, q) == pytest.approx(want, abs=2e-4), r.err
    assert got[3] is True, r.err
    assert got[5] is True, r.err
    n, (i, q) = got[6]
    assert n == 50 and (i, q) == pytest.approx((0.056, -0.049), abs=2e-4), r.err
    if kind == "wav":
        assert soundfile.info(str(tmp_path / path)).frames == 50
    elif kind == "sdr":
        assert os.path.getsize(tmp_path / path) > 50 * 8  # one record: its fields and 50 CF32 samples
    else:
        assert os.path.getsize(tmp_path / path) == {"cs16": 50 * 4, "cf32": 50 * 8}[kind]


def test_write_to_file_contents(tmp_path):
    script = PRELUDE + """
        var q = Queues.create("wc");
        q.enqueue(block(300, 0));
        q.enqueue(block(200, 300));
        q.stop();
        out(q.writeToFile("y.wav"));
        out(waitFor(function () { return !q.isSendingToFile(); }, 2000));
        q.enqueue(block(10, 0)); q.stop();
        out(q.writeToFile("z.FC32"));
        out(waitFor(function () { return !q.isSendingToFile(); }, 2000));
        """
    r = run_script(script, folder=str(tmp_path))
    assert r.rc == 0, r.err
    assert values(r) == [True, True, True, True]
    data, rate = soundfile.read(str(tmp_path / "y.wav"), dtype="float64")
    assert rate == 48000
    n = np.arange(500)
    assert data.shape == (500, 2)
    assert np.allclose(data[:, 0], n / 1000, atol=2 / 32767)
    assert np.allclose(data[:, 1], -(n % 300 if False else np.concatenate([np.arange(300), np.arange(200)])) / 1000,
                       atol=2 / 32767)
    raw = np.fromfile(str(tmp_path / "z.FC32"), dtype="<f4")
    assert raw.size == 20
    assert np.allclose(raw[0::2], np.arange(10) / 1000)


def test_dequeue_wait_wakes_on_enqueue_from_another_task():
    r = run("""
        Queues.create("wake");
        var t = createTask("waiter.js");
        sleep(100);
        out(isTaskRunning(t));
        Queues.create("wake").enqueue(block(7, 0));
        waitTask(t);
        """, files={"waiter.js": "print('got ' + Queues.create('wake').dequeue(true).getLength());"})
    assert values(r) == [True]
    assert "got 7" in r.out


@pytest.mark.parametrize("blocked", [
    "Queues.create('k1').dequeue(true);",
    "var q = Queues.create('k2'); while (true) q.enqueue(block(4, 0));",
])
def test_a_task_killed_in_a_queue_wait_ends(blocked):
    r = run("""
        var t = createTask("child.js");
        sleep(200);
        out(isTaskRunning(t));
        var t0 = timestamp();
        out(System.kill(t));
        waitTask(t);
        out([isTaskRunning(t), timestamp() - t0 < 2000]);
        Queues.create('k2').flush();
        """, files={"child.js": PRELUDE + blocked})
    assert values(r) == [True, True, [False, True]]
    assert "] killed\n" in r.err


def test_delete_while_another_task_uses_the_queue():
    r = run("""
        var t = createTask("user.js");
        for (var i = 0; i < 200; i++) { Queues.delete("d"); Queues.create("d"); if (i % 20 == 0) sleep(1); }
        waitTask(t);
        out("end");
        """, files={"user.js": PRELUDE + """
        for (var i = 0; i < 200; i++) {
            var q = Queues.create("d");
            q.enqueue(block(16, i));
            q.getSize();
            q.readFromFile("x.cs16", {block_size: 64});
            q.dequeue();
            if (i % 3 == 0) q.writeToFile("o.cs16");
            q.stop();
            q.flush();
        }
        print("user done");
        """, "x.cs16": cs16(6400)}, timeout=60)
    assert values(r) == ["end"]
    assert "user done" in r.out


def test_hostile_arguments():
    r = run("""
        var q = Queues.create("h");
        out(q.readFromFile("x.cs16", {block_size: {valueOf: function () { Queues.delete("h"); return 100; }},
                                       sample_rate: NaN, center_freq: 1e300}));
        var m = q.dequeue(true);  // the delete woke consumers with an end block
        var b = q.dequeue(true);  // and nothing fills a deleted queue: no wait
        out([m.getLength(), b.getLength(), b.getSampleRate()]);
        q.stop(); q.flush();
        out([q.readFromFile(Symbol("s")), q.writeToFile(Symbol("s")), q.enqueue(Symbol("e")), q.enqueue(5)]);
        var p = Queues.create("h2");
        out(p.readFromFile("x.cs16", {block_size: -5, sample_rate: -Infinity}));
        out(p.dequeue(true).getLength());
        p.stop(); p.flush();
        out(p.readFromFile("x.cs16", {block_size: 1e300}));
        p.stop(); p.flush();
        out(p.writeToFile("w.cs16", {valueOf: function () { Duktape.fin(p)(p); return 1e30; }}));
        out(p.getSize());
        out(p.readFromRx({}, {frequency: NaN}));
        """, files={"x.cs16": cs16(2000)})
    v = values(r)
    assert v[0] is False  # deleted while its options were read: nothing to feed
    assert v[1] == [0, 0, 0]
    assert v[2] == [False, False, False, False]
    assert v[3] is True and v[4] == 2000
    assert v[5] is True
    assert v[6] is True and v[7] == -1  # freed: unbound from then on
    assert v[8] is False


def test_delete_wakes_a_producer_waiting_for_room_and_the_old_object_refuses():
    # A producer waiting on a full queue gets false when the queue is
    # deleted (its block stays with it); the old object then refuses blocks
    # nobody could read, and a wait for a block ends once it is empty. A
    # queue made again under the name is a new one.
    r = run("""
        var q = Queues.create("full");
        while (!q.isFull()) q.enqueue(block(4, 0));
        var n = q.getSize();
        var t = createTask("producer.js");
        while (IO.getfsize("ready") == 0) sleep(10);
        sleep(100);
        out(isTaskRunning(t));
        out(Queues.delete("full"));
        waitTask(t);
        var b = block(4, 0);
        out([q.enqueue(b), b.getLength(), q.getSize() == n]);
        q.flush();
        out(q.dequeue(true).getLength());
        var fresh = Queues.create("full");
        out([fresh.getSize(), fresh.enqueue(block(4, 0)), fresh.getSize()]);
        """, files={"producer.js": PRELUDE + """
        var b = block(4, 0);
        var mine = Queues.create("full");
        IO.fwrite("ready", "1");
        var ok = mine.enqueue(b);
        print("producer " + ok + " " + b.getLength());
        """})
    assert values(r) == [True, True, [False, 4, True], 0, [0, True, 1]]
    assert "producer false 4" in r.out


def limit_file_size():
    # Files of this process may not grow beyond 1 MiB: a write beyond is a
    # full disk to the writer.
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


def test_a_wav_writer_on_a_full_disk_says_so_once_and_stop_is_false(tmp_path):
    r = run_script(OUT_JS + """
        var radio = Soapy.makeDevice({query: "driver=tavextest,paced=8"});
        radio.setRxSampleRate(250000);
        var q = Queues.create("full");
        var h = new Hub();
        h.setInput(radio);
        h.addOutput(q);
        out(q.writeToFile("cap.wav"));
        h.startHub();
        sleep(2500);  // some 8 MB of samples for a file of at most 1 MiB
        h.stopHub();
        out(q.stop());
        out(Queues.create("small").stop());
    """, folder=str(tmp_path), preexec_fn=limit_file_size)
    assert values(r) == [True, False, True], r.out + r.err
    said = [l for l in r.err.splitlines() if "cap.wav" in l]
    assert len(said) == 1 and "cannot write WAV file" in said[0], r.err
    # What it holds is a whole file.
    frames, rate = soundfile.read(str(tmp_path / "cap.wav"), dtype="int16")
    assert rate == 250000 and 0 < len(frames) <= (1 << 20) // 4


def test_a_recording_that_cannot_be_made_is_refused_at_once(tmp_path):
    """The writer opens its file at the first block: writeToFile asks first,
    so a missing folder is a refusal, not a recording that stays empty."""
    (tmp_path / "plain").write_text("x")
    r = run_script(OUT_JS + """
        var q = Queues.create("nowhere");
        out([q.writeToFile("missing/cap.cs16"), q.writeToFile("plain/cap.wav"), q.isSendingToFile()]);
        out([q.writeToFile("cap.cs16"), q.isSendingToFile()]);
        q.stop();
    """, folder=str(tmp_path))
    assert values(r) == [[False, False, False], [True, True]], r.out + r.err
    for path, why in [("missing/cap.cs16", "No such file or directory"), ("plain/cap.wav", "Not a directory")]:
        assert r.err.count("JSIQQueue::writeToFile() %s cannot be written (%s): not written\n" % (path, why)) == 1, \
            r.err
    assert not (tmp_path / "missing").exists()


def test_a_wav_recording_into_a_named_pipe_is_refused_at_once(tmp_path):
    """A WAV file's header is rewritten in place, so a named pipe cannot
    take one: writeToFile answers false at once with one line (the raw
    formats stream into a pipe), as do saveToFile and createWavFile, and
    nothing ever opens the pipe."""
    os.mkfifo(tmp_path / "x.wav")
    r = run_script(OUT_JS + """
        var q = Queues.create("piped");
        out([q.writeToFile("x.wav"), q.isSendingToFile()]);
        var iq = new IQData(); iq.setLength(10, 1); iq.setSampleRate(48000);
        out(iq.saveToFile("x.wav"));
        out(new WaveWriter().createWavFile("x.wav", 48000, 2));
    """, folder=str(tmp_path), timeout=20)
    assert values(r) == [[False, False], False, False], r.out + r.err
    said = [l for l in r.err.splitlines() if "JSIQQueue" in l]
    assert said == ["JSIQQueue::writeToFile() x.wav cannot be written (not a regular file): not written"], r.err
