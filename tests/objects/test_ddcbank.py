"""Script classes DDCBank and DDCBankChannel run by the real program: a bank
over a SoapySDR receiver of our own test module and over named queues,
channel handles in several tasks, errors, and waits that a kill ends."""
import numpy as np
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, run_script, values

RATE = 2400000
TONES = [-300000, 100000, 512500]

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
// Samples of channel 0 as [re, im, re, im, ...].
function token() { var iq = new IQData(); iq.setLength(1, 1); return iq; }
function samples(iq) { var a = new Float32Array(2 * iq.getLength()); iq.getSamples(0, a); return Array.prototype.slice.call(a); }
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def tones_cf32(seconds=0.25):
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    x = sum(0.3 * np.exp(2j * np.pi * f * t) for f in TONES)
    return x.astype(np.complex64).tobytes()


def soapy(tmp_path, extra=""):
    return "driver=tavextest,paced=1,log=%s%s" % (tmp_path / "calls.log", extra)


def test_bank_over_a_receiver(tmp_path):
    r = run("""
        var radio = Soapy.makeDevice({query: "%s"});
        out(radio.getRxCenterFreq());
        var bank = new DDCBank(radio);
        var chans = [];
        for (var i = 0; i < 9; i++) chans.push(bank.createChannel(25000));
        out(chans.map(function (c) { return c instanceof DDCBankChannel; }));
        out([bank.hasSpareChannel(), bank.getActiveChannelCount(), bank.getChannels().length]);
        var c = chans[2];
        out([c.setCenterFrequency(100.5), c.getCenterOffset(), c.getCenterFrequency(), c.getSampleRate()]);
        var e = bank.getChannels()[2];
        out([e.data_type, e.uuid == c.getUUID(), e.ddc_channel_id, e.bandwidth, e.offset]);
        out([c.getIQ().getLength(), c.isRunning()]);
        out(c.start());
        var b = c.getIQ(true);
        out([b.getLength() > 0, b.getSampleRate(), c.isRunning(), bank.getActiveChannelCount()]);
        out(bank.shutdown());
        // What was queued, then the end block.
        var last = -1;
        for (var k = 0; k < 20 && last != 0; k++) last = c.getIQ(true).getLength();
        out(last);
        // The receiver drops a start that comes while its stream still ends.
        waitFor(function () { return radio.isAvailable(); }, 5000);
        out(c.start());
        out(c.getIQ(true).getLength() > 0);
        out([c.release(), c.getDDCChannelID(), c.start(), c.isRunning(), c.release(), c.getUUID()]);
        out([c.getSampleRate(), c.getCenterFrequency(), c.getIQ(true).getLength(), bank.getChannels().length]);
        out(bank.hasSpareChannel());
    """ % soapy(tmp_path))
    v = values(r)
    assert v[0] == 100
    assert v[1] == [True] * 8 + [False]
    assert v[2] == [False, 0, 8]
    assert v[3] == [True, 500000, 100500000, 25000]
    assert v[4] == ["ddc_channel", True, 2, 25000, 500000]
    assert v[5] == [0, False]
    assert v[6] is True
    assert v[7][0] is True and v[7][1:] == [25000, True, 1]
    assert v[8] is True
    assert v[9] == 0
    assert v[10:12] == [True, True]
    assert v[12] == [True, -1, False, False, False, ""]
    assert v[13] == [0, 0, 0, 7]
    assert v[14] is True


def test_bank_over_a_queue_rates_centres_and_channel_table():
    r = run("""
        var q = Queues.create("wide");
        var bank = new DDCBank(q, %d, 3, 32768);
        var c = [%s].map(function (f) { var ch = bank.createChannel(50000); ch.setOffset(f); return ch; });
        out(bank.createChannel(50000));
        out(c.map(function (ch) { return [ch.getDDCChannelID(), ch.getSampleRate(), ch.getCenterFrequency()]; }));
        c.forEach(function (ch) { ch.start(); });
        out(q.readFromFile("tones.cf32", {block_size: 40000, sample_rate: %d}));
        var got = [[], [], []];
        waitFor(function () {
            for (var k = 0; k < 3; k++)
                for (var b = c[k].getIQ(); b.getLength() > 0; b = c[k].getIQ())
                    got[k] = got[k].concat(samples(b));
            return got.every(function (g) { return g.length >= 2 * 6000; });
        }, 10000);
        got.forEach(function (g) { out(g.slice(2 * 2000, 2 * 6000)); });
        out(c[0].release());
        out(bank.getChannels().map(function (e) { return [e.ddc_channel_id, e.offset, e.uuid == c[e.ddc_channel_id + 1].getUUID()]; }));
        out([c[1].getDDCChannelID(), c[2].getDDCChannelID()]);
    """ % (RATE, ",".join(map(str, TONES)), RATE), files={"tones.cf32": tones_cf32()})
    v = values(r)
    assert v[0] is False
    assert v[1] == [[0, 50000, TONES[0]], [1, 50000, TONES[1]], [2, 50000, TONES[2]]]
    assert v[2] is True
    for k in range(3):
        a = np.array(v[3 + k], dtype=np.float64)
        x = a[0::2] + 1j * a[1::2]
        x = x * np.hanning(len(x))
        p = np.abs(np.fft.fft(x)) ** 2
        db = 10 * np.log10(p / p[0] + 1e-30)
        # Own tone at DC, the others at least 60 dB down.
        assert db[3:-2].max() < -60, k
    assert v[6] is True
    assert v[7] == [[0, TONES[1], True], [1, TONES[2], True]]
    assert v[8] == [1, 2]


def test_input_channel_choice_on_one_channel_blocks():
    # Two-channel inputs are the native tests'; here any choice passes
    # one-channel blocks on as they are.
    r = run("""
        function tone(n, first) {
            var iq = new IQData();
            iq.setLength(n, 1);
            var a = new Float32Array(2 * n);
            for (var i = 0; i < n; i++) {
                var ph = 2 * Math.PI * 100000 * (first + i) / %d;
                a[2 * i] = 0.3 * Math.cos(ph); a[2 * i + 1] = 0.3 * Math.sin(ph);
            }
            iq.setSamples(0, a);
            iq.setSampleRate(%d);
            return iq;
        }
        [0, 1, 5, -1].forEach(function (ic) {
            var q = Queues.create("in" + ic);
            var bank = new DDCBank(q, %d, 1, 8192);
            out(bank.setRFInputChannel(ic));
            var ch = bank.createChannel(50000);
            ch.setOffset(100000);
            ch.start();
            for (var i = 0; i < 8; i++) q.enqueue(tone(8192, i * 8192));
            var b;
            waitFor(function () { var x = ch.getIQ(); if (x.getLength() > 0) b = x; return b; }, 5000);
            var s = samples(b), k = b.getLength() - 1;
            out([b.getChannelCount(), Math.round(10 * Math.hypot(s[2 * k], s[2 * k + 1])) / 10]);
            bank.shutdown();
        });
    """ % (RATE, RATE, RATE))
    assert values(r) == [True, [1, 0.3]] * 4


def test_errors_and_objects_without_a_bank():
    r = run("""
        err(function () { DDCBank(); });
        err(function () { new DDCBank(); });
        err(function () { new DDCBank(new JSRadio("no such key")); });
        err(function () { new DDCBank(new JSIQQueue("unbound"), 1e6); });
        err(function () { new DDCBank(Queues.create("e1")); });
        err(function () { new DDCBank(Queues.create("e1"), 0.5); });
        err(function () { new DDCBank(Queues.create("e1"), NaN); });
        var none = new DDCBank(5);
        out([none.createChannel(1000), none.getChannels(), none.getActiveChannelCount()]);
        out([none.hasSpareChannel(), none.shutdown(), none.setRFInputChannel(0)]);
        var bank = new DDCBank(Queues.create("e2"), 1e6, 2, 8192);
        err(function () { bank.createChannel(); });
        err(function () { bank.createChannel(0); });
        err(function () { bank.createChannel(-5); });
        err(function () { bank.setRFInputChannel(); });
        err(function () { bank.setRFInputChannel(1, 2); });
        err(function () { DDCBankChannel("x"); });
        err(function () { new DDCBankChannel(); });
        err(function () { new DDCBankChannel("nope"); });
        var ch = bank.createChannel(10000);
        err(function () { ch.setOffset(); });
        err(function () { ch.setOffset(NaN); });
        err(function () { ch.setCenterFrequency(); });
        err(function () { ch.setCenterFrequency("x"); });
        // No native part: every method has its own text.
        var bare = new DDCBankChannel(5);
        ["getUUID", "getDDCChannelID", "setOffset", "setCenterFrequency", "getCenterFrequency", "getCenterOffset",
         "getSampleRate", "stop", "start", "isRunning", "getIQ", "release"].forEach(function (m) {
            err(function () { bare[m](1); });
        });
        // Another bank that cannot be made: bad sizes leave it without channelizer.
        var odd = new DDCBank(Queues.create("e3"), 1e6, 0);
        out([odd.createChannel(1000), odd.getChannels(), odd.hasSpareChannel()]);
    """)
    C = "DDCBankChannel"
    v = values(r)
    assert v[0].startswith("ERR:TypeError") and v[14].startswith("ERR:TypeError")
    assert v[1:14] + v[15:] == [
        "ERR:Class DDCBank : constructor expects arguments ",
        "ERR:Class DDCBank : constructor expects a valid JSRadio as first argument",
        "ERR:Class DDCBank : constructor expects a valid JSIQQueue as first argument",
        "ERR:Class DDCBank : constructor with JSIQQueue requires sample rate to be provided",
        "ERR:Class DDCBank : sample rate not valid",
        "ERR:Class DDCBank : sample rate not valid",
        [None, None, None],
        [False, False, False],
        "ERR:Runtime Error DDCBank::createChannel( samplerate missing) needs samplerate parameter",
        "ERR:Runtime Error DDCBank::createChannel(samplerate) samplerate must be > 0",
        "ERR:Runtime Error DDCBank::createChannel(samplerate) samplerate must be > 0",
        "ERR:Runtime Error DDCBank::setInputChannel( channel ) needs channel parameter",
        "ERR:Runtime Error DDCBank::setInputChannel( channel ) needs channel parameter",
        "ERR:Class DDCBankChannel : constructor expects arguments ",
        "ERR:Class DDCBankChannel : key [nope] is not valid ",
        "ERR:%s.setOffset() frequency missing " % C,
        "ERR:%s.setOffset() frequency number not valid, check value (NaN) " % C,
        "ERR:%s.setCenterFrequency() frequency missing " % C,
        "ERR:%s.setCenterFrequency() frequency number not valid, check value (NaN) " % C,
    ] + ["ERR:%s.%s() cannot find object " % (C, m) for m in [
        "getUUID", "getDDCChannelID", "setOffset", "setCenterFrequency", "getCenterFrequency", "getCenterOffset",
        "getSampleRate", "stop", "start", "isRunning", "getIQ", "release"]] + [[False, [], False]]


def test_second_task_attaches_reads_and_is_killed_with_the_bank():
    r = run("""
        var q = Queues.create("several");
        var bank = new DDCBank(q, %d, 2, 32768);
        var ch = bank.createChannel(50000);
        ch.setOffset(100000);
        out(ch.start());
        out(q.readFromFile("tones.cf32", {block_size: 40000, sample_rate: %d}));
        var t = createTask("reader.js", ch.getUUID());
        out(waitFor(function () { return Queues.create("said").getSize() > 0; }, 10000));
        // Collected bank: the reader in the other task is killed, we are not.
        bank = null;
        Duktape.gc();
        var t0 = timestamp();
        waitTask(t);
        out([isTaskRunning(t), timestamp() - t0 < 5000]);
        out([ch.getDDCChannelID(), ch.start(), ch.getIQ().getLength()]);
        out("owner alive");
    """ % (RATE, RATE), files={"tones.cf32": tones_cf32(), "reader.js": PRELUDE + """
        var c = new DDCBankChannel(argv(0));
        var n = 0;
        for (var i = 0; i < 3; i++) n += c.getIQ(true).getLength();
        print("reader got " + (n > 0) + " rate " + c.getSampleRate() + " id " + c.getDDCChannelID());
        Queues.create("said").enqueue(c.getIQ(true));
        while (true) c.getIQ(true);
    """})
    assert values(r) == [True, True, True, [False, True], [-1, False, 0], "owner alive"]
    assert "reader got true rate 50000 id 0" in r.out
    assert "] killed\n" in r.err


def test_a_release_through_one_object_detaches_every_other():
    r = run("""
        var bank = new DDCBank(Queues.create("rel"), 1e6, 2, 8192);
        var a = bank.createChannel(10000);
        var b = new DDCBankChannel(a.getUUID());
        out([b.getDDCChannelID(), b.getUUID() == a.getUUID()]);
        var t = createTask("other.js", a.getUUID());
        out(waitFor(function () { return Queues.create("ready").getSize() > 0; }, 5000));
        out(a.release());
        Queues.create("released").enqueue(token());
        waitTask(t);
        out([b.getDDCChannelID(), b.start(), b.isRunning(), b.release(), b.getSampleRate(), b.getUUID()]);
        err(function () { new DDCBankChannel(a.getUUID()); });
    """, files={"other.js": PRELUDE + """
        var c = new DDCBankChannel(argv(0));
        var before = c.getDDCChannelID();
        Queues.create("ready").enqueue(token());
        Queues.create("released").dequeue(true);
        print("other " + before + " then " + c.getDDCChannelID() + " " + c.start() + " " + c.getIQ(true).getLength());
    """})
    v = values(r)
    assert v[:3] == [[0, True], True, True]
    assert v[3] == [-1, False, False, False, 0, ""]
    assert v[4].startswith("ERR:Class DDCBankChannel : key [") and v[4].endswith("] is not valid ")
    assert "other 0 then -1 false 0" in r.out


def test_a_kill_ends_a_wait_for_a_channel_block():
    r = run("""
        var t = createTask("waiter.js");
        out(waitFor(function () { return Queues.create("waiting").getSize() > 0; }, 5000));
        sleep(100);
        var t0 = timestamp();
        out(System.kill(t));
        waitTask(t);
        out([isTaskRunning(t), timestamp() - t0 < 2000]);
    """, files={"waiter.js": PRELUDE + """
        var bank = new DDCBank(Queues.create("never fed"), 1e6, 1, 8192);
        var c = bank.createChannel(10000);
        c.start();
        Queues.create("waiting").enqueue(token());
        c.getIQ(true);
        print("not reached");
    """})
    assert values(r) == [True, True, [False, True]]
    assert "] killed\n" in r.err and "not reached" not in r.out


def test_hostile_arguments_release_and_free_mid_call():
    r = run("""
        var bank = new DDCBank(Queues.create("hostile"), 1e6, 2, 8192);
        var c = bank.createChannel(1000);
        var other = new DDCBankChannel(c.getUUID());
        // Released through another object while the offset is read.
        out(c.setOffset({ valueOf: function () { other.release(); return 5; } }));
        out([c.getDDCChannelID(), other.getDDCChannelID()]);
        // The bank freed by its own finalizer while the rate is read: the
        // call ends on the live bank, then the channels go with it.
        var x = bank.createChannel({ valueOf: function () { Duktape.fin(bank)(bank); return 2000; } });
        out([x instanceof DDCBankChannel, x.getDDCChannelID(), x.start(), bank.hasSpareChannel()]);
        err(function () { c.getIQ({ valueOf: function () { throw "thrown"; } }); });
        var y = new DDCBank(Queues.create("hostile2"), 1e6, 1, 8192).createChannel(1000);
        out(y.setCenterFrequency({ valueOf: function () { y.release(); return 1; } }));
        out(y.getUUID());
    """)
    assert values(r) == [False, [-1, -1], [True, -1, False, False], "no error", False, ""]


def test_an_offset_past_the_input_band_is_refused_and_the_channel_stays():
    """A 25 kHz channel of a 1 MHz bank reaches at most 487.5 kHz either
    side: past it the call answers false with one line, instead of a
    channel clamped somewhere the script did not ask for."""
    r = run("""
        var bank = new DDCBank(Queues.create("wide"), 1000000, 2);
        var ch = bank.createChannel(25000);
        out([ch.setOffset(100000), ch.getCenterOffset()]);
        out([ch.setOffset(900000), ch.getCenterOffset()]);
        out([ch.setOffset(-487501), ch.setCenterFrequency(0.6), ch.getCenterOffset()]);
        out([ch.setOffset(487500), ch.getCenterOffset(), ch.setOffset(-487500), ch.getCenterOffset()]);
        out([ch.setCenterFrequency(0.2), ch.getCenterOffset(), ch.setOffset(Infinity), ch.getCenterOffset()]);
    """)
    assert values(r) == [[True, 100000], [False, 100000], [False, False, 100000],
                         [True, 487500, True, -487500], [True, 200000, False, 200000]]
    refused = [l for l in r.err.splitlines() if "outside the input's band" in l]
    assert refused[0] == ("DDCBankChannel.setOffset() offset 900000 Hz puts the 25000 Hz channel outside the "
                          "input's band (at most 487500 Hz either side of its centre): not moved")
    assert len(refused) == 4, r.err
    assert "freq outside window" not in r.out + r.err
