"""Script class Hub run by the real program: fan-out of a named queue, of a
SoapySDR receiver of our own test module and of a DDC bank channel into
named queues; keys shared across objects; errors."""
import os
import subprocess

import numpy as np
import pytest
import soundfile

from tavexrun import ERR_TEXT_JS, OUT_JS, TAVEX, run_ok, values, vm_kib, wait_until, write_file

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
function first(iq) { var a = new Float32Array(2); iq.getSamples(0, a); return a[0]; }
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def cs16(n):
    a = np.zeros(2 * n, dtype="<i2")
    a[0::2] = np.arange(n) % 30000
    return a.tobytes()


def soapy(tmp_path, extra=""):
    return "driver=tavextest,paced=1,log=%s%s" % (tmp_path / "calls.log", extra)


def test_two_outputs_of_a_queue_get_the_same_blocks_in_order():
    r = run("""
        var input = Queues.create("hub-in");
        var h = new Hub();
        out(h.getID());
        out(h.setInput(input));
        var id = h.getID();
        out([typeof id, id.length, new Hub(id).getID() == id]);
        var o1 = Queues.create("hub-o1"), o2 = Queues.create("hub-o2");
        var p1 = h.addOutput(o1), p2 = h.addOutput(o2);
        out([p1.length, p1 != p2]);
        out(input.readFromFile("x.cs16", {block_size: 1000, sample_rate: 48000}));
        out(waitFor(function () { return o1.getSize() >= 21 && o2.getSize() >= 21; }, 5000));
        var a = [], b = [];
        for (var i = 0; i < 21; i++) {
            var x = o1.dequeue(), y = o2.dequeue();
            a.push([x.getLength(), x.getLength() ? first(x) : -1]);
            b.push([y.getLength(), y.getLength() ? first(y) : -1]);
        }
        out(a);
        out(b);
        // The input queue goes from the registry: the hub keeps its share.
        out(Queues.delete("hub-in"));
        sleep(50);
        out("alive");
    """, files={"x.cs16": cs16(20000)})
    v = values(r)
    assert v[0] is None
    assert v[1] is True
    assert v[2] == ["string", 36, True]
    assert v[3] == [36, True]
    assert v[4] is True and v[5] is True
    want = [[1000, float(k * 1000) / 32767] for k in range(20)] + [[0, -1]]
    got1, got2 = v[6], v[7]
    assert got1 == got2
    assert [g[0] for g in got1] == [w[0] for w in want]
    assert np.allclose([g[1] for g in got1[:20]], [w[1] for w in want[:20]], atol=1e-6)
    assert v[8:] == [True, "alive"]


def test_start_and_stop_reach_the_receiver(tmp_path):
    r = run("""
        var radio = Soapy.makeDevice({query: "%s"});
        var h = new Hub(), h2 = new Hub();
        out([h.setInput(radio), h2.setInput(radio), h.getID() == radio.getKey(), h2.getID() == radio.getKey()]);
        var q = Queues.create("from-radio");
        h.addOutput(q);
        out(h.startHub());
        out(waitFor(function () { return q.getSize() > 0; }, 5000));
        out(h2.stopHub());
        out(waitFor(function () { return radio.isAvailable(); }, 5000));
    """ % soapy(tmp_path))
    assert values(r) == [[True, True, True, True], True, True, True, True]
    calls = (tmp_path / "calls.log").read_text().splitlines()
    assert calls.count("activateStream") == 1 and calls.count("deactivateStream") == 1


def test_channel_of_a_bank_as_input():
    r = run("""
        var q = Queues.create("wide-in");
        var bank = new DDCBank(q, 1000000, 2, 8192);
        var ch = bank.createChannel(20000), busy = bank.createChannel(20000);
        busy.start();
        var h = new Hub();
        out(h.setInput(busy));
        out(h.setInput(ch));
        var out1 = Queues.create("ch-out");
        h.addOutput(out1);
        out(ch.start());
        out(q.readFromFile("x.cs16", {block_size: 10000, sample_rate: 1000000}));
        out(waitFor(function () { return out1.getSize() > 0; }, 5000));
        var b = out1.dequeue();
        out([b.getLength() > 0, b.getSampleRate()]);
        // Releasing the channel leaves the hub with its share of the queue.
        out(ch.release());
        bank = null;
        Duktape.gc();
        sleep(50);
        out("alive");
    """, files={"x.cs16": cs16(100000)})
    assert values(r) == [False, True, True, True, True, [True, 20000], True, "alive"]


def test_keys_errors_and_objects_without_native_part():
    r = run("""
        var none = new Hub("no hub here");
        out([none.getID(), none.startHub(), none.stopHub()]);
        err(function () { none.addOutput(Queues.create("x")); });
        err(function () { Hub(); });
        var h = new Hub();
        out([h.setInput(5), h.setInput({}), h.setInput(new Hub())]);
        err(function () { h.setInput(); });
        err(function () { h.setInput(1, 2); });
        err(function () { h.addOutput(); });
        out(h.setInput(Queues.create("hk")));
        err(function () { h.setInput(Queues.create("hk2")); });
        err(function () { h.addOutput(5); });
        err(function () { h.addOutput(new JSIQQueue("unbound")); });
        var bare = new Hub(5);
        out(bare.getID());
        err(function () { bare.startHub(); });
        err(function () { bare.stopHub(); });
        err(function () { bare.setInput(Queues.create("hk3")); });
        err(function () { bare.addOutput(Queues.create("hk3")); });
        var w = Queues.create("writing");
        out(w.writeToFile("w.cf32"));
        out(new Hub().setInput(w));
        w.stop();
    """)
    H = "ERR:Runtime Error Hub::"
    v = values(r)
    assert v[0] == [None, False, False]
    assert v[1] == H + "addOutput() configure input first."
    assert v[2].startswith("ERR:TypeError")
    assert v[3:] == [
        [False, False, False],
        H + "setInput() needs parameters.",
        H + "setInput() needs parameters.",
        H + "addOutput() needs parameters.",
        True,
        H + "setInput() already has input configured",
        H + "addOutput() Object type not compatible",
        H + "addOutput() internal error #2",
        "",
        H + "start() internal error #1",
        H + "stop() internal error #1",
        H + "setInput() internal error #1",
        H + "addOutput() internal error #1",
        True,
        False,
    ]


RAMP = 30000  # samples of the ramp 0, 1, ... the receiver plays, over and over


def ramp_file(tmp_path):
    a = np.zeros(2 * RAMP, dtype="<i2")
    a[0::2] = np.arange(RAMP)
    (tmp_path / "ramp.cs16").write_bytes(a.tobytes())


def test_hub_made_anew_each_session_delivers_each_block_once(tmp_path):
    """A new Hub per session on the same receiver and queue: every block
    reaches the queue once, session after session."""
    ramp_file(tmp_path)
    r = run("""
        var radio = Soapy.makeDevice({query: "%s,file=ramp.cs16,format=CS16,loop=1,mtu=4096"});
        radio.setRxSampleRate(250000);
        var q = Queues.create("sessions");
        var bad = [];
        for (var round = 0; round < 5; round++) {
            var h = new Hub();
            h.setInput(radio);
            h.addOutput(q);
            h.startHub();
            var prev = null;
            for (var n = 0; n < 6; n++) {
                if (!waitFor(function () { return q.getSize() > 0; }, 5000)) { bad.push("none"); break; }
                var b = q.dequeue();
                if (!b.getLength()) continue;
                var at = Math.round(first(b) * 32767);
                // Blocks follow each other on the ramp.
                if (prev && at != (prev[0] + prev[1]) %% %d) bad.push([round, prev, at]);
                prev = [at, b.getLength()];
            }
            h.stopHub();
            h = null;
            Duktape.gc();
            waitFor(function () { return radio.isAvailable(); }, 5000);
            while (q.getSize() > 0) q.dequeue();
        }
        out(bad);
    """ % (soapy(tmp_path, ",paced=4"), RAMP), folder=str(tmp_path))
    assert values(r) == [[]], r.out + r.err


def test_hub_churn_over_deleted_queues_keeps_memory_flat(tmp_path):
    """A new Hub and a new queue per session, the queue deleted and the Hub
    stopped and dropped after: the ports give the queues' blocks back, so
    memory stays flat over 40 sessions."""
    ramp_file(tmp_path)
    write_file(str(tmp_path), "boot.js", PRELUDE + """
        var radio = Soapy.makeDevice({query: "%s,file=ramp.cs16,format=CS16,loop=1"});
        radio.setRxSampleRate(1000000);
        for (var round = 1; round <= 40; round++) {
            var name = "churn" + round, q = Queues.create(name);
            var h = new Hub();
            h.setInput(radio);
            h.addOutput(q);
            h.startHub();
            waitFor(function () { return q.getSize() >= 4; }, 10000);
            h.stopHub();
            Queues.delete(name);
            h = null; q = null;
            Duktape.gc();
            waitFor(function () { return radio.isAvailable(); }, 5000);
            print("round " + round);
            if (round == 10 || round == 40) sleep(300);
        }
    """ % soapy(tmp_path, ",paced=4"))
    out_path = tmp_path / "out.txt"
    with open(out_path, "w") as out:
        p = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=str(tmp_path), stdout=out, stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: "round 10\n" in out_path.read_text() or p.poll() is not None, 120)
        at_10 = vm_kib(p.pid)
        assert wait_until(lambda: "round 40\n" in out_path.read_text() or p.poll() is not None, 300)
        at_40 = vm_kib(p.pid)
        assert p.wait(60) == 0, out_path.read_text()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    # Each session queues 4 blocks of 200 ms (1.6 MB each): 30 sessions
    # kept would be some 190 MB.
    assert at_40 - at_10 < 48 * 1024, (at_10, at_40)


def test_hubs_over_queues_made_anew_each_session_leave_no_threads(tmp_path):
    """A Hub over a new queue per session, stopped and dropped after: its hub
    threads end with it, so the thread count stays flat."""
    write_file(str(tmp_path), "boot.js", PRELUDE + """
        for (var round = 1; round <= 40; round++) {
            var qi = Queues.create("in" + round), qo = Queues.create("out" + round);
            var h = new Hub();
            h.setInput(qi);
            h.addOutput(qo);
            h.startHub();
            h.stopHub();
            Queues.delete("in" + round);
            Queues.delete("out" + round);
            h = null; qi = null; qo = null;
            Duktape.gc();
            print("round " + round);
            if (round == 10 || round == 40) sleep(500);
        }
    """)
    out_path = tmp_path / "out.txt"
    with open(out_path, "w") as out:
        p = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=str(tmp_path), stdout=out, stderr=subprocess.STDOUT)
    threads = lambda: len(os.listdir("/proc/%d/task" % p.pid))
    try:
        assert wait_until(lambda: "round 10\n" in out_path.read_text() or p.poll() is not None, 60)
        at_10 = threads()
        assert wait_until(lambda: "round 40\n" in out_path.read_text() or p.poll() is not None, 60)
        at_40 = threads()
        assert p.wait(60) == 0, out_path.read_text()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    # Two hub threads per session kept would be 60 more.
    assert at_40 - at_10 < 10, (at_10, at_40)


def ramp_pairs(n):
    """n frames: I counts 0 .. RAMP-1 over and over, Q counts the laps, so
    that a frame lost, repeated or played again from the start shows."""
    a = np.zeros(2 * n, dtype="<i2")
    a[0::2] = np.arange(n) % RAMP
    a[1::2] = np.arange(n) // RAMP
    return a


# What the other task does with the receiver it opened with the same query.
OTHER_TASK = {
    "hub with an output": """
        var h = new Hub();
        h.setInput(r);
        var q = Queues.create("b-out");
        h.addOutput(q);
        var said = [h.startHub()];
        for (var t = 0; q.getSize() == 0 && t < 10000; t += 5) sleep(5);
        said.push(q.getSize() > 0, h.stopHub());
        // Its output takes nothing more of the stream that goes on for A.
        while (q.getSize() > 0) q.dequeue();
        sleep(300);
        said.push(q.getSize() == 0);
    """,
    "hub without output": """
        var h = new Hub();
        h.setInput(r);
        var said = [h.startHub()];
        sleep(300);
        said.push(h.stopHub());
    """,
}


@pytest.mark.parametrize("other", sorted(OTHER_TASK))
def test_another_tasks_hub_stop_keeps_a_recording_whole(tmp_path, other):
    """Task A records a receiver through a Hub into a WAV file. Task B opens
    the same receiver (same query, so the same registered receiver), starts
    and stops a Hub on it while A records: A's file holds every frame of the
    played recording, in order, but for whole blocks a queue left full on a
    loaded machine refused, which the receiver's stream counts."""
    frames = 1024 * 400  # 4 s of a 4096 S/s stream played 25 times as fast
    (tmp_path / "ramp.cs16").write_bytes(ramp_pairs(frames).tobytes())
    query = "driver=tavextest,file=ramp.cs16,format=CS16,paced=25,loop=0,rate_ranges=4096:4096,mtu=1024"
    (tmp_path / "b.js").write_text("""
        var r = Soapy.makeDevice({query: argv(0)});
        %s
        print(JSON.stringify(said));
        Queues.create("b-stopped");
    """ % OTHER_TASK[other])
    r = run("""
        var radio = Soapy.makeDevice({query: "%s"});
        out(radio.setRxSampleRate(4096));
        var rec = Queues.create("rec");
        out(rec.writeToFile("a.wav"));
        var h = new Hub();
        h.setInput(radio);
        h.addOutput(rec);
        out(h.startHub());
        var b = createTask("b.js", "%s");
        // The recording played once, the module's reads time out (1 s
        // each): every frame has reached the hub. Whether B had stopped
        // before that. No script reads the samples: it would fall behind
        // them on a loaded machine.
        function dry() { var s = radio.getStreamStats(); return s !== null && s.timeouts >= 2; }
        var bWhile = null;
        out(waitFor(function () {
            if (bWhile === null && Queues.exists("b-stopped")) bWhile = !dry();
            return dry();
        }, 60000));
        waitTask(b);
        out(bWhile);
        out(h.stopHub());
        // The stream's end reaches the writer, which then closes the file.
        out(waitFor(function () { return !rec.isSendingToFile(); }, 10000));
        out(rec.stop());
        out(radio.getStreamStats().droppedBlocks);
    """ % (query, query), folder=str(tmp_path), timeout=90)
    said = values(r)
    assert said[:-1] == [True, True, True, True, True, True, True, True], r.out + r.err
    said = values(r, "(task:1)> ")
    assert len(said) == 1 and all(said[0]), r.out
    wav, rate = soundfile.read(str(tmp_path / "a.wav"), dtype="int16")
    assert rate == 4096 and wav.ndim == 2 and wav.shape[1] == 2, wav.shape
    # Each frame says where it stood in the recording: in order, none twice.
    at = wav[:, 0].astype(np.int64) + wav[:, 1].astype(np.int64) * RAMP
    assert np.all(np.diff(at) > 0), r.err
    # A loaded machine may leave a queue full for a moment: whole blocks
    # are then dropped, and counted. None goes missing otherwise.
    missing, dropped = frames - len(wav), values(r)[-1]
    assert missing % 1024 == 0 and missing <= 1024 * dropped, (missing, dropped, r.err[-3000:])
    if dropped == 0:
        assert np.array_equal(wav.reshape(-1), ramp_pairs(frames))
