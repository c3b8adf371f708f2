"""Failures as a script and its user see them: a refusal says so in one
line, a warning that repeats does not flood the console, a receiver's read
faults are counted and said, and no logged URL shows its password. Receivers
are SoapySDR devices of our test module "tavextest"."""
import re

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, free_port, run_cmd, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// Polls cond for up to ms; the polls are bounded.
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
"""


def run(script, **kw):
    r = run_script(PRELUDE + script, **kw)
    assert r.rc == 0, r.err
    return r


def device(serial, extra=""):
    return "driver=tavextest,serial=%s%s" % (serial, extra)


# ---- refusals -----------------------------------------------------------------

def test_receiver_settings_it_cannot_take_are_refused_in_one_line():
    r = run("""
        var r = Soapy.makeDevice({query: "%s"});
        out([r.setGain(20), r.setGain(500), r.getGain(), r.setGain(-1), r.getGain()]);
        out([r.setRxCenterFreq(433.92), r.setRxCenterFreq(3000), r.setRxCenterFreq(600), r.getRxCenterFreq()]);
    """ % device("refusals", ",gain=0:50,freq_ranges=50e6:500e6;800e6:900e6"))
    assert values(r) == [[20, 0, 20, 0, 20], [True, False, False, 433.92]]
    for line in ["WARNING: will not set gain to 500.0 dB, outside the range 0.0 to 50.0 dB",
                 "WARNING: will not set gain to -1.0 dB, outside the range 0.0 to 50.0 dB",
                 "WARNING: will not set RX frequency to 3000.000000 MHz, outside the receiver's ranges",
                 "WARNING: will not set RX frequency to 600.000000 MHz, outside the receiver's ranges"]:
        assert r.err.count(line + "\n") == 1, r.err


# Calls that were answered as if they had worked while nothing could come
# of them: (what, script, its out() values, the one line each refusal says).
# The script runs in web mode on a free port.
ANSWERED = [
    # A channel wider than its input: every write refused, said once; blocks
    # at a rate that can give it are taken again.
    ("DDC-wider-than-its-input", """
        var d = new DDC("wide");
        out(d.setOutBandwidth(96000));
        var w = [];
        for (var i = 0; i < 5; i++) w.push(d.write(DSP.tone(100, 4800, 48000)));
        out(w);
        out(d.write(DSP.tone(100, 48000, 192000)));
     """, [True, [False] * 5, True],
     ["DDC(wide) : a channel of 96000 Hz cannot be cut from blocks at 48000 Hz (the bandwidth must be above 1 Hz "
      "and not above the input rate): nothing written"]),
    # A mailbox named for a path that holds no channel stream (nothing, a
    # page, a queue's stream): no tune request could ever reach it.
    ("remoteControl-of-no-channel-stream", """
        var w = new WebServer("w");
        MBoxCreate("tunes");
        w.addHandler("/page", "page.js");
        Queues.create("wide");
        w.publishQueue("/queue", "wide");
        out([w.remoteControl("/nothing", "tunes"), w.remoteControl("/page", "tunes"),
             w.remoteControl("/queue", "tunes")]);
     """, [[False, False, False]],
     ["WebServer::remoteControl() no channel stream is published at %s (publishDDC it first): mailbox [tunes] "
      "not named" % path for path in ("/nothing", "/page", "/queue")]),
]


@pytest.mark.parametrize("what,script,expected,lines", ANSWERED, ids=[c[0] for c in ANSWERED])
def test_a_call_that_cannot_work_answers_false_in_one_line(tmp_path, what, script, expected, lines):
    r = run(script, folder=str(tmp_path), options=["-w", "-p", str(free_port())])
    assert values(r) == expected
    said = r.err.splitlines()
    for line in lines:
        mine = [l for l in said if l.startswith(line)]
        # The first refusal in full; repeats only counted at the end.
        assert mine and mine[0] == line and len(mine) <= 2, r.err


def test_a_queue_fed_by_a_receiver_is_recorded_through_a_hub(tmp_path):
    r = run("""
        var r = Soapy.makeDevice({query: "%s"});
        var fed = Queues.create("fed");
        out(fed.readFromRx(r, {sample_rate: 1000000}));
        out(fed.writeToFile("cap.cs16"));
        out(fed.writeToFile("cap.cs16"));
        fed.stop();
        out(waitFor(function () { return !fed.isFromRx() && r.isAvailable(); }, 5000));
        var h = new Hub(), rec = Queues.create("rec");
        h.setInput(r);
        h.addOutput(rec);
        out(rec.writeToFile("cap.cs16"));
        out(Queues.create("other").writeToFile("nothing.txt"));
    """ % device("fed", ",paced=1,rate_ranges=1e5:4e6"), folder=str(tmp_path))
    assert values(r) == [True, False, False, True, True, False]
    busy = ("JSIQQueue::writeToFile() queue fed is fed by a receiver (to record it, make the receiver a Hub's "
            "input and write one of the Hub's output queues): cap.cs16 not written\n")
    assert r.err.count(busy) == 2, r.err
    assert ("JSIQQueue::writeToFile() nothing.txt names no file type (.wav, .cs16, .cf32, .fc32, .cs8 or .sdr): "
            "not written\n") in r.err


# ---- floods -------------------------------------------------------------------

FLOODS = [
    # A receiver's hub feeding a queue that nobody reads: every block after
    # the queue filled is missed (20 blocks a second here).
    ("outQueue", "outQueue <<nobody>> full", """
        var r = Soapy.makeDevice({query: "%s"});
        var h = new Hub(), q = Queues.create("nobody");
        h.setInput(r);
        h.addOutput(q);
        h.startHub();
        sleep(3000);
        h.stopHub();
        out(q.getSize() > 0);
     """ % device("flood", ",paced=4,rate_ranges=250e3:250e3")),
    # A select of more rows than the heap holds, also on a 32-bit build,
    # whose smaller objects hold 150000 of them.
    ("SQLite", "Sandbox maximum allocation size reached", """
        var db = new SQLite("big");
        db.open("big.db");
        db.execSQL("CREATE TABLE t(id INTEGER, v TEXT);");
        db.execSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000) " +
                   "INSERT INTO t SELECT i, printf('%040d', i) FROM n;");
        try { db.execSQL("SELECT * FROM t;"); } catch (e) {}
        out(true);
     """),
    # Allocations over the heap's cap, again and again.
    ("allocations", "Sandbox maximum allocation size reached", """
        for (var i = 0; i < 200; i++) {
            try { var b = new Uint8Array(40 * 1024 * 1024); } catch (e) {}
        }
        out(true);
     """),
    # A new Hub each round on a queue nobody reads: one limiter for the line.
    ("outQueue-new-hubs", "outQueue <<nobody2>> full", """
        var r = Soapy.makeDevice({query: "%s"});
        var q = Queues.create("nobody2");
        for (var round = 0; round < 12; round++) {
            var h = new Hub();
            h.setInput(r);
            h.addOutput(q);
            h.startHub();
            sleep(round ? 150 : 1500);
        }
        h.stopHub();
        out(q.getSize() > 0);
     """ % device("flood2", ",paced=4,rate_ranges=250e3:250e3")),
    # Refused sample rates, set in a loop.
    ("setRxSampleRate", "will not set sample rate", """
        var r = Soapy.makeDevice({query: "%s"});
        for (var i = 0; i < 2000; i++) r.setRxSampleRate(1000 + i);
        out(true);
     """ % device("rates", ",rate_ranges=250e3:250e3")),
    # Files that cannot be opened, written in a loop.
    ("fwrite", "Error opening file", """
        for (var i = 0; i < 2000; i++) { IO.fwrite("missing/dir/f.txt", "x"); IO.fwritestr("missing/f", "x"); }
        out(true);
     """),
    # A mailbox that nobody reads.
    ("mailbox", "MBox [flood] has", """
        MBoxCreate("flood");
        for (var i = 0; i < 5000; i++) MBoxPost("flood", "m" + i);
        out(MBoxIsFull("flood"));
     """),
]


@pytest.mark.parametrize("what,line,script", FLOODS, ids=[f[0] for f in FLOODS])
def test_a_repeating_warning_leaves_few_lines(tmp_path, what, line, script):
    r = run(script, folder=str(tmp_path), timeout=120)
    assert values(r) == [True]
    said = [l for l in (r.out + r.err).splitlines() if line in l]
    assert 1 <= len(said) < 10, "\n".join(said[:20])


# A failing call that a script retries as fast as it can: (what, the first
# line it says, the call). Files and folders named "missing" do not exist.
RETRIED = [
    ("loadPluginLib", "Error loading plugin : missing/plug.so: ", 'loadPluginLib("missing/", "plug")'),
    ("makeDevice", "Error : Soapy device [query=driver=nosuchdriver] cannot be opened.",
     'Soapy.makeDevice({query: "driver=nosuchdriver"})'),
    ("System.exec", "System.exec( missing/prog ) file does not exist", 'System.exec({command: "missing/prog"})'),
    ("TLE.loadTLE", "Error working with file ", 'TLE.loadTLE("missing.tle")'),
    ("saveToFile", "cannot open file for writing: missing/x.cs16", "iq.saveToFile('missing/x.cs16')"),
    ("saveToFile-wav", "cannot save WAV file missing/x.wav", "iq.saveToFile('missing/x.wav')"),
    ("WaveWriter", "cannot create WAV file missing/w.wav", "new WaveWriter().createWavFile('missing/w.wav', 8000)"),
    ("IO.fread", "missing.bin]: No such file or directory", 'IO.fread("missing.bin")'),
    ("createTask", "missing.js]: No such file or directory", 'createTask("missing.js")'),
    ("Machines.make", "missing.json]: No such file or directory", 'Machines.make("m", "missing.json")'),
    ("IO.HTTPGet", "unable to request data from [http://127.0.0.1:%(port)d/x]",
     'IO.HTTPGet("http://127.0.0.1:%(port)d/x")'),
    ("ZmqSocket", "ZMQ Error 93 : [Protocol not supported]", 'new ZmqSocket("ZMQ_PUB", "bogus://x")'),
    ("GPSConnect", "2 from open: No such file or directory", 'System.GPSConnect("missing/gps", 9600)'),
    ("GPSConnect-baudrate", "GPS baudrate [1234] not supported", 'System.GPSConnect("missing/gps", 1234)'),
    ("SQLite.open", "error opening Db: missing/x.db, error: unable to open database file",
     'new SQLite("db").open("missing/x.db")'),
    ("writeToFile", "missing/x.wav cannot be written (No such file or directory)",
     'Queues.create("w").writeToFile("missing/x.wav")'),
    ("GFSK.modulateBits", "GFSK[g]::modulateBits() warning : inconsistent values",
     'new GFSK("g").modulateBits(new Uint8Array([1, 0]))'),
    ("JSquelch.write", "Squelch::write() failed: input->samplerate >= 50",
     'new JSquelch().write(DSP.tone(0, 10, 40))'),
    ("System.isMounted", "failed to stat mountpoint missing/dir", 'System.isMounted("missing/dir")'),
    ("JFir.setCutoff", "maximum in size not specified via configure()", 'new JFir("f").setCutoff(0.1)'),
]

RETRY = """
var iq = new IQData();
iq.setLength(16, 1);
iq.setSampleRate(8000);
var t0 = Date.now(), n = 0;
// A few thousand calls, or what 3 s allow; 30 at least, on a busy machine too.
while (n < 3000 && (Date.now() - t0 < 3000 || n < 30) && Date.now() - t0 < 20000) {
    n++;
    try { %s; } catch (e) {}
}
print(n >= 30 ? "retried" : "only " + n);
"""


@pytest.fixture(scope="module")
def quiet_lines():
    """Lines of a run that fails nothing (the program's own banner)."""
    r = run(RETRY % "0")
    return len((r.out + r.err).splitlines())


@pytest.mark.parametrize("what,first,call", RETRIED, ids=[c[0] for c in RETRIED])
def test_a_failing_call_retried_in_a_loop_says_a_few_lines(tmp_path, quiet_lines, what, first, call):
    port = free_port()  # nothing listens there: refused
    r = run(RETRY % (call % {"port": port}), folder=str(tmp_path), timeout=60)
    assert r.lines()[-1:] == ["retried"], r.out[-2000:]
    lines = (r.out + r.err).splitlines()
    said = [l for l in lines if first % {"port": port} in l]
    assert said and "more like this" not in said[0], "\n".join(lines[:20])
    # A message is said five times, then once with the count of the rest
    # at the end; a call says two messages at most.
    assert len(lines) - quiet_lines <= 12, "%d lines:\n%s" % (len(lines), "\n".join(lines[:30]))


# Failures about many things (paths, ports) at once: each is named once,
# whatever was said about the others before.
SAVES = """
var iq = new IQData();
iq.setLength(16, 1);
iq.setSampleRate(8000);
for (var round = 0; round < 3; round++)
    for (var i = 0; i < 8; i++) iq.saveToFile("missing/f" + i + ".%s");
print("saved");
"""


@pytest.mark.parametrize("ext,line", [("cs16", "cannot open file for writing: missing/f%d.cs16"),
                                      ("wav", "cannot save WAV file missing/f%d.wav")], ids=["cs16", "wav"])
def test_failed_saves_to_many_paths_name_each_path(tmp_path, ext, line):
    r = run(SAVES % ext, folder=str(tmp_path))
    lines = (r.out + r.err).splitlines()
    for i in range(8):
        said = [l for l in lines if line % i in l]
        assert said and "more like this" not in said[0], "%d: %s" % (i, "\n".join(lines))
        # The first line, then the count of the two retries at the end.
        assert len(said) <= 2, "\n".join(said)


def test_each_port_that_fills_is_named():
    # Two queues of one hub that nobody reads: both fill within a second.
    r = run("""
        var r = Soapy.makeDevice({query: "%s"});
        var h = new Hub(), a = Queues.create("unread_a"), b = Queues.create("unread_b");
        h.setInput(r);
        h.addOutput(a);
        h.addOutput(b);
        h.startHub();
        out(waitFor(function () { return a.isFull() && b.isFull(); }, 20000));
        // Blocks both ports miss from here on: each port says so first.
        var dropped = r.getStreamStats().droppedBlocks;
        out(waitFor(function () { return r.getStreamStats().droppedBlocks >= dropped + 2; }, 20000));
        h.stopHub();
    """ % device("ports", ",paced=4,rate_ranges=250e3:250e3"), timeout=120)
    assert values(r) == [True, True]
    for name in ("unread_a", "unread_b"):
        said = [l for l in r.err.splitlines() if "outQueue <<%s>> full" % name in l]
        assert said and "more like this" not in said[0], r.err
        assert len(said) <= 2, r.err


# ---- device faults ------------------------------------------------------------

def test_read_faults_of_a_stream_are_counted_and_said():
    r = run("""
        var r = Soapy.makeDevice({query: "%s"});
        var none = r.getStreamStats();
        out([none.overflows, none.sinceMs]);
        var q = Queues.create("faults");
        out(q.readFromRx(r, {sample_rate: 1000000}));
        out(waitFor(function () { return r.getStreamStats().overflows >= 61; }, 10000));
        var got = 0;
        for (var i = 0; i < 3; i++) got += q.dequeue(true).getLength();
        q.stop();
        var s = r.getStreamStats();
        out([s.overflows, s.timeouts, s.errors, s.sinceMs > 0, got > 0]);
        out(new JSRadio("none").getStreamStats());
    """ % device("faults", ",mtu=4096,rate=1e6,rate_ranges=1e5:4e6,error=5:65"))
    v = values(r)
    assert v[:3] == [[0, 0], True, True]
    assert v[3] == [61, 0, 0, True, True]
    assert v[4] == "undefined"
    counts = [int(n) for n in re.findall(r"Soapy RX tavextest:faults overflow: (\d+) since \d\d:\d\d:\d\d\n", r.err)]
    assert sum(counts) == 61 and 1 <= len(counts) < 10, r.err


def test_a_stalled_consumer_sees_its_lost_blocks_counted_and_said_once():
    # Ten times real time: a 200 ms block every 20 ms; 25 fill the queue, 20 the hub's port.
    r = run("""
        var r = Soapy.makeDevice({query: "%s"});
        var q = Queues.create("stalled");
        out(q.readFromRx(r, {sample_rate: 1000000}));
        out(waitFor(function () { return r.getStreamStats().droppedBlocks >= 10; }, 20000));
        out(q.dequeue(true).getLength() > 0);
        q.stop();
        var s = r.getStreamStats();
        out([s.overflows, s.droppedBlocks >= 10]);
    """ % device("stalled", ",paced=10,rate=1e6,rate_ranges=1e5:4e6"), timeout=120)
    assert values(r) == [True, True, True, [0, True]]
    said = [l for l in r.err.splitlines() if "outQueue" in l]
    # One line while the blocks go; the count of the rest when the port goes.
    assert len([l for l in said if "more like this" not in l]) == 1, r.err
    assert len(said) <= 2, r.err


# ---- secrets ------------------------------------------------------------------

def test_no_logged_url_shows_its_password():
    port = free_port()  # nothing listens there
    url = "http://user:s3cret@127.0.0.1:%d" % port
    r = run_script(PRELUDE + """
        out(IO.HTTPGet("%s/a"));
        out(IO.HTTPPost("%s/b", "x=1"));
        out(load("%s/c.js"));
        print("see %s/d");
        throw new Error("gave up on %s/e");
    """ % ((url,) * 5))
    assert r.rc != 0 or "unexpected end" in r.err
    assert "s3cret" not in r.out + r.err, r.out + r.err
    masked = "user:***@127.0.0.1:%d" % port
    for path in ["/a]", "/b]", "/e"]:
        assert masked + path in r.err, r.err
    assert masked + "/d" in r.out, r.out


def test_a_boot_url_is_shown_without_its_password(tmp_path):
    url = "http://user:s3cret@127.0.0.1:%d/boot.js" % free_port()
    r = run_cmd(["-f", url], cwd=str(tmp_path))
    assert "s3cret" not in r.out + r.err, r.out + r.err
    assert "user:***@127.0.0.1" in r.out, r.out
