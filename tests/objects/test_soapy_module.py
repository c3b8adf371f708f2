"""Script module Soapy: receivers of SoapySDR opened by scripts, over our
own SoapySDR device module "tavextest" (SOAPY_SDR_PLUGIN_PATH), whose call
log shows what reached the "hardware"."""
import json
import re

import numpy as np
import pytest
import soundfile

from tavexrun import ERR_TEXT_JS, OUT_JS, TAKE_JS, run_script, values


def run(script, tmp_path, timeout=30):
    r = run_script(OUT_JS + ERR_TEXT_JS + script, timeout=timeout)
    assert r.rc == 0, r.err
    log = tmp_path / "calls.log"
    return r, (log.read_text().splitlines() if log.exists() else [])


def query(tmp_path, extra=""):
    return "driver=tavextest,log=%s%s" % (tmp_path / "calls.log", extra)


@pytest.mark.parametrize("extra,key", [
    (",serial=S1", "tavextest:S1"),
    (",hwkey=MyRadio,boardSerial=B7", "MyRadio:B7"),
    # Hardware information comes sorted by key: "serial" is the later one.
    (",serial=first,boardSerial=second", "tavextest:first"),
    ("", "tavextest:0001"),
])
def test_receiver_key_and_shape(tmp_path, extra, key):
    r, _ = run("""
        var r = Soapy.makeDevice({query: "%s"});
        out([r instanceof JSRadio, r.getKey(), r.isValid(), r.getChannelCount(), r.hasAGC()]);
        out([r.getMinRxFreq(), r.getMaxRxFreq(), r.getRxSampleRate(), r.getMinGain(), r.getMaxGain()]);
        out(Soapy.FLAG_VERSION);
    """ % query(tmp_path, extra + ",freq_ranges=24e6:900e6;1e9:1.7e9,gain=0:40"), tmp_path)
    assert values(r) == [[True, key, True, 1, True], [24, 1700, 2000000, 0, 40], 0.1]


def test_second_call_shares_the_registered_receiver(tmp_path):
    r, calls = run("""
        var q = "%s";
        var a = Soapy.makeDevice({query: q}), b = Soapy.makeDevice({query: q});
        out([a.getKey(), b.getKey()]);
        out(a.setRxCenterFreq(433.92));
        out(b.getRxCenterFreq());
        var c = new JSRadio(a.getKey());
        out(c.getRxCenterFreq());
    """ % query(tmp_path, ",serial=shared"), tmp_path)
    assert values(r) == [["tavextest:shared", "tavextest:shared"], True, 433.92, 433.92]
    assert calls.count("setFrequency 433920000") == 1


def test_names_become_keys(tmp_path):
    r, _ = run("""
        out(Soapy.makeDevice({query: "%s", device_name: "roof"}).getKey());
        out(Soapy.makeDevice({query: "%s", device_id: "mast", device_name: "ignored"}).getKey());
        out(new JSRadio("roof").getKey());
        out(new JSRadio("ignored").getKey());
    """ % (query(tmp_path, ",serial=n1"), query(tmp_path, ",serial=n2")), tmp_path)
    assert values(r) == ["roof", "mast", "roof", ""]


def test_settings_reach_the_device(tmp_path):
    r, calls = run("""
        var r = Soapy.makeDevice({query: "%s", settings: "antenna=RX2,bandwidth=1.5M,agc_loop=fast"});
        out([r.getKey(), r.getRxBandwidth()]);
        var s = Soapy.makeDevice({query: "%s", settings: "bandwidth=wide"});
        out(s.getKey());
    """ % (query(tmp_path, ",serial=set,antennas=RX;RX2,bw_ranges=200e3:8e6"),
           query(tmp_path, ",serial=bad,bw_ranges=200e3:8e6")), tmp_path)
    assert values(r) == [["tavextest:set", 1500000], "tavextest:bad"]
    assert "setAntenna RX2" in calls and "setBandwidth 1500000" in calls and "writeSetting agc_loop=fast" in calls
    assert not any(c.startswith("setBandwidth") and "wide" in c for c in calls)


@pytest.mark.parametrize("extra", [",fail=make", ",file=/nonexistent/recording.cs16"])
def test_a_device_that_cannot_be_opened_is_said_on_the_console(tmp_path, extra):
    q = query(tmp_path, extra)
    r, _ = run("""
        out(Soapy.makeDevice({query: "%s"}));
        out(Soapy.makeDevice({query: "driver=nosuchdriver"}));
    """ % q, tmp_path)
    assert r.lines() == ["Error : Soapy device [query=%s] cannot be opened." % q, "undefined",
                         "Error : Soapy device [query=driver=nosuchdriver] cannot be opened.", "undefined"]


@pytest.mark.parametrize("q, why", [
    # No module registers the driver: installing one is the next step.
    ("driver=nosuchdriver", r"no SoapySDR module for driver=nosuchdriver \(installed: [^)]*\btavextest\b[^)]*\); "
                            r"`SoapySDRUtil --info` lists the modules"),
    # The module is there, the device is not: plug it in, look for it.
    ("driver=tavextest,present=0", r"no tavextest device found for \[driver=tavextest,present=0\] \(modules: "
                                   r"[^)]*\btavextest\b[^)]*\); `SoapySDRUtil --find` lists devices"),
    ("serial=nobody-has-this", r"no device found for \[serial=nobody-has-this\] \(modules: [^)]*\); "
                               r"`SoapySDRUtil --find` lists devices"),
    # Found, but its driver refused it: the driver's own reason.
    ("driver=tavextest,fail=make", r"device \[driver=tavextest,fail=make\] found but not opened: .+"),
])
# Only our module: SoapySDR's own folders (under SOAPY_SDR_ROOT) empty, as
# on a machine without other modules of the program's processor.
@pytest.mark.parametrize("only_ours", [False, True], ids=["installed modules", "only ours"])
def test_a_device_that_cannot_be_opened_says_why(q, why, only_ours, tmp_path):
    env = {"SOAPY_SDR_ROOT": str(tmp_path)} if only_ours else None
    r = run_script(OUT_JS + 'out(Soapy.makeDevice({query: "%s"}));' % q, env=env)
    assert r.rc == 0, r.err
    assert r.lines() == ["Error : Soapy device [query=%s] cannot be opened." % q, "undefined"]
    said = [l for l in r.err.splitlines() if l.startswith("SoapySDR: ")]
    assert len(said) == 1 and re.fullmatch("SoapySDR: " + why, said[0]), r.err


def test_wrong_arguments_give_undefined_silently(tmp_path):
    r, calls = run("""
        var q = "%s";
        out(Soapy.makeDevice());
        out(Soapy.makeDevice({query: q}, "two"));
        out(Soapy.makeDevice(q));
        out(Soapy.makeDevice({}));
        out(Soapy.makeDevice({query: 5}));
        out(Soapy.makeDevice({query: Symbol("q")}));
        out(Soapy.makeDevice(null));
        var touched = 0;
        out(Soapy.makeDevice({query: {toString: function () { touched++; return q; }}}));
        out(touched);
        err(function () { Soapy.makeDevice({get query() { throw "getter"; }}); });
    """ % query(tmp_path, ",serial=never"), tmp_path)
    assert values(r) == ["undefined"] * 8 + [0, "ERR:getter"]
    assert calls == []


def test_named_queue_fed_from_the_receiver(tmp_path):
    # A looping CF32 recording played at 2.048 MS/s: the queue gets the
    # receiver's 200 ms blocks through its hub, in order and unchanged, and
    # stop() leaves an end block behind the last one.
    n = 1000000
    rec = np.random.default_rng(3).standard_normal(2 * n).astype(np.float32)
    path = tmp_path / "rec.cf32"
    rec.tofile(path)
    r, _ = run("""
        var radio = Soapy.makeDevice({query: "%s"});
        var q = Queues.create("rx");
        out(q.readFromRx(radio, {frequency: 433.92, sample_rate: 2048000}));
        out(q.isFromRx());
        function edges(b) {
            var len = b.getLength(), a = new Float32Array(4), z = new Float32Array(4);
            b.getSamples(0, a); b.getSamples(len - 2, z);
            return [len, b.getSampleRate(), b.getCenterFrequency(), Array.prototype.slice.call(a),
                    Array.prototype.slice.call(z)];
        }
        for (var i = 0; i < 3; i++) out(edges(q.dequeue(true)));
        out(q.stop());
        var rest = [];
        while (q.getSize() > 0) rest.push(q.dequeue().getLength());
        out(rest);
    """ % query(tmp_path, ",serial=feed,format=CF32,native=CF32,file=%s,paced=1,loop=1" % path), tmp_path)
    v = values(r)
    assert v[:2] == [True, True]
    cpx = rec.view(np.complex64)
    block = 409600
    for k, (length, rate, centre, head, tail) in enumerate(v[2:5]):
        assert (length, rate, centre) == (block, 2048000, 433.92)
        start = k * block
        want_head = cpx[[start % n, (start + 1) % n]]
        want_tail = cpx[[(start + block - 2) % n, (start + block - 1) % n]]
        assert np.array_equal(np.array(head, np.float32).view(np.complex64), want_head)
        assert np.array_equal(np.array(tail, np.float32).view(np.complex64), want_tail)
    assert v[5] is True
    # Data blocks still queued, then end blocks: the feed's own and stop()'s.
    rest = v[6]
    ends = rest.index(0)
    assert all(x == block for x in rest[:ends]) and set(rest[ends:]) == {0}


@pytest.mark.parametrize("same", [True, False], ids=["same queue", "other queue"])
def test_a_queue_fed_again_right_after_stop_streams(tmp_path, same):
    # stop() and at once readFromRx, 100 times: the new feed must not take
    # the end of the stream being stopped as its own end, and streams. Each
    # block must come within 10 s; the recording's sample k is (k, 0), so two
    # blocks of one stream follow each other.
    n, length = 50176, 1 << 20  # 200 ms blocks at 250 kS/s; the recording
    path = tmp_path / "ramp.cf32"
    np.stack([np.arange(length, dtype=np.float32), np.zeros(length, np.float32)], 1).tofile(path)
    r, _ = run("""
        var radio = Soapy.makeDevice({query: "%s"});
        var q = [Queues.create("again-a"), Queues.create(%s)];
        // The next data block of x, end blocks skipped; null after ms.
        function next(x, ms) {
            for (var t = 0; t <= ms; t += 5) {
                while (x.getSize() > 0) {
                    var b = x.dequeue();
                    if (b.getLength() > 0) return b;
                }
                sleep(5);
            }
            return null;
        }
        function head(b) { var a = new Float32Array(2); b.getSamples(0, a); return a[0]; }
        function streams(x) {
            var heads = [];
            for (var k = 0; k < 3; k++) {
                var b = next(x, 10000);
                if (!b) return "block " + k + " did not come";
                heads.push(head(b));
            }
            return heads[2] == (heads[1] + %d) %% %d ? "" : "not one stream: " + heads;
        }
        out(q[0].readFromRx(radio, {sample_rate: 250000}));
        out(streams(q[0]));
        var done = 0;
        for (var i = 0; i < 100; i++) {
            var from = q[i %% 2], to = q[(i + 1) %% 2];
            from.stop();
            if (!to.readFromRx(radio, {sample_rate: 250000})) { out("restart " + i + " refused"); break; }
            to.flush();  // blocks of the stream before
            var why = streams(to);
            if (why) { out("restart " + i + ": " + why); break; }
            done++;
        }
        out(done);
        q[0].stop(); q[1].stop();
    """ % (query(tmp_path, ",serial=again,format=CF32,native=CF32,file=%s,paced=10,loop=1,rate=250000" % path),
           '"again-a"' if same else '"again-b"', n, length), tmp_path, timeout=600)
    assert values(r) == [True, "", 100]


# Task A records the receiver at 1 MS/s through a Hub into a WAV file while
# task B (b.js, its makeDevice argument in argv(0)) runs; A's own console
# values come first, then the values A reads once B has ended.
SHARED_A = OUT_JS + TAKE_JS + """
    var radio = Soapy.makeDevice(%s);
    out([radio.setRxSampleRate(1000000), radio.setGain(10), radio.setRxCenterFreq(100)]);
    var rec = Queues.create("rec"), seen = Queues.create("seen");
    out(rec.writeToFile("a.wav"));
    var h = new Hub();
    h.setInput(radio);
    h.addOutput(rec);
    h.addOutput(seen);
    out(h.startHub());
    out(take(1));  // streaming
    var b = createTask("b.js", %s);
    out(waitFor(function () { return Queues.exists("b-done"); }, 20000));
    out(take(blocks + 2));  // and streaming on after B
    out([radio.getRxSampleRate(), radio.getRxCenterFreq(), radio.getGain()]);
    waitTask(b);
    out(h.stopHub());
    out(waitFor(function () { return !rec.isSendingToFile(); }, 10000));
    rec.stop();
"""


def run_shared(tmp_path, a_args, b_args, b_script):
    (tmp_path / "b.js").write_text(b_script)
    r = run_script(SHARED_A % (json.dumps(a_args), json.dumps(json.dumps(b_args))), folder=str(tmp_path),
                   timeout=60)
    assert r.rc == 0, r.err
    log = tmp_path / "calls.log"
    return r, (log.read_text().splitlines() if log.exists() else [])


def while_streaming(calls):
    start = calls.index("activateStream")
    return calls[start + 1:calls.index("deactivateStream", start)]


@pytest.mark.parametrize("a_name, b_name, b_settings", [
    (None, None, None),
    ("roof", "roof", None),
    ("roof", None, "bandwidth=2M"),
    (None, "mast", None),
], ids=["no names", "one name", "A named", "B named"])
def test_a_second_task_joins_a_streaming_receiver_as_it_is(tmp_path, a_name, b_name, b_settings):
    """B's makeDevice with the same query finds A's receiver streaming: it
    gets that receiver with its running settings, and nothing reaches the
    hardware while it streams; A's recording is at the rate it streams."""
    q = query(tmp_path, ",serial=join,paced=1")
    a_args = dict(query=q, **({"device_name": a_name} if a_name else {}))
    b_args = dict(query=q, **({"device_name": b_name} if b_name else {}),
                  **({"settings": b_settings} if b_settings else {}))
    r, calls = run_shared(tmp_path, a_args, b_args, """
        var r = Soapy.makeDevice(JSON.parse(argv(0)));
        print(JSON.stringify([r.getKey(), r.getRxSampleRate(), r.getRxCenterFreq(), r.getGain()]));
        Queues.create("b-done");
    """)
    key = a_name or "tavextest:join"
    assert values(r) == [[True, 10, True], True, True, True, True, True, [1000000, 100, 10], True, True]
    assert values(r, "(task:1)> ") == [[key, 1000000, 100, 10]]
    assert while_streaming(calls) == [], calls
    rates = [c for c in calls if c.startswith("setSampleRate")]
    assert rates[-1] == "setSampleRate 1000000" and calls.index("activateStream") > calls.index(rates[-1])
    wav = soundfile.info(str(tmp_path / "a.wav"))
    assert wav.samplerate == 1000000 and wav.frames > 0
    if b_settings:
        said = [l for l in r.err.splitlines() if "not applied" in l]
        assert said == ['SoapySDR: [%s] is open already as %s: settings "%s" not applied' % (q, key, b_settings)]


@pytest.mark.parametrize("how", ["setters", "readFromRx"])
def test_changing_a_stream_other_tasks_read_says_so_once(tmp_path, how):
    """B changes the centre of the stream A records, and asks for another
    rate, which a running stream keeps: B's console gets one line for each,
    naming the receiver and its other reader. A's own changes, made with no
    other reader, say nothing."""
    q = query(tmp_path, ",serial=line,paced=1")
    b_script = {
        "setters": """
            var r = Soapy.makeDevice(JSON.parse(argv(0)));
            print(JSON.stringify([r.setRxSampleRate(2000000), r.setRxCenterFreq(433.92), r.getRxSampleRate()]));
            Queues.create("b-done");
        """,
        "readFromRx": """
            var r = Soapy.makeDevice(JSON.parse(argv(0)));
            var q = Queues.create("bq");
            var ok = q.readFromRx(r, {frequency: 433.92, sample_rate: 2000000}), b = null;
            for (var t = 0; t < 20000 && !b; t += 10) {
                while (q.getSize() > 0 && !b) { var x = q.dequeue(); if (x.getLength()) b = x; }
                if (!b) sleep(10);
            }
            print(JSON.stringify([ok, b.getSampleRate(), r.getRxSampleRate()]));
            q.stop();
            Queues.create("b-done");
        """,
    }[how]
    r, calls = run_shared(tmp_path, {"query": q}, {"query": q}, b_script)
    v = values(r)
    assert v[:6] == [[True, 10, True], True, True, True, True, True] and v[6][0] == 1000000, r.out
    b_lines = [l for l in r.lines("(task:1)> ") if l.startswith("Warning")]
    b_values = [json.loads(l) for l in r.lines("(task:1)> ") if not l.startswith("Warning")]
    assert b_values == [[False, True, 1000000] if how == "setters" else [True, 1000000, 1000000]]
    rate = ("Warning : receiver tavextest:line stays at 1000000 S/s while it streams (2000000 S/s refused): "
            "its stream has 1 other reader")
    tune = "Warning : receiver tavextest:line retuned to 433.920000 MHz: its stream has 1 other reader"
    assert b_lines == ([rate, tune] if how == "setters" else [tune, rate]), r.out
    assert not any("Warning" in l for l in r.lines())
    assert "setFrequency 433920000" in while_streaming(calls)
    assert not any(c.startswith("setSampleRate") for c in while_streaming(calls))


def test_a_refused_rate_is_said_beside_retunes_of_the_same_stream(tmp_path):
    """B retunes the stream A records seven times, then asks for another
    rate: the six lines allowed all said "retuned", and the refused rate was
    never said. Each cause now has its own lines."""
    q = query(tmp_path, ",serial=causes,paced=1")
    r, _ = run_shared(tmp_path, {"query": q}, {"query": q}, """
        var r = Soapy.makeDevice(JSON.parse(argv(0)));
        var tuned = [];
        for (var k = 0; k < 7; k++) tuned.push(r.setRxCenterFreq(430 + k));
        print(JSON.stringify([tuned, r.setRxSampleRate(2000000), r.getRxSampleRate()]));
        Queues.create("b-done");
    """)
    b = r.lines("(task:1)> ")
    assert [json.loads(l) for l in b if not l.startswith("Warning")] == [[[True] * 7, False, 1000000]], r.out
    said = [l for l in b if l.startswith("Warning")]
    tune = "Warning : receiver tavextest:causes retuned to %.6f MHz: its stream has 1 other reader"
    rate = ("Warning : receiver tavextest:causes stays at 1000000 S/s while it streams (2000000 S/s refused): "
            "its stream has 1 other reader")
    # A few retunes are said (the rest counted), and the rate after them.
    assert said == [tune % (430 + k) for k in range(5)] + [rate], r.out


@pytest.mark.parametrize("detector", ["PowerChangeDetector(433.92, 1024)", "StatChangeDetector(433.92, 16)"],
                         ids=["power", "stat"])
def test_a_change_detector_that_retunes_a_stream_other_tasks_read_says_so(tmp_path, detector):
    """B's change detector captures at its own centre from the stream A
    records: the capture retunes it, and B's console says so in the line
    the setters give, one for each retune. The statistical detector keeps
    its centre: its second run retunes nothing and says nothing. (The power
    detector takes the centre of its capture's first block, which may still
    be A's: its next run then retunes back, and says so.)"""
    q = query(tmp_path, ",serial=line,paced=1")
    r, calls = run_shared(tmp_path, {"query": q}, {"query": q}, """
        var r = Soapy.makeDevice(JSON.parse(argv(0)));
        var d = new %s;
        var runs = [d.setRx(r)];
        for (var k = 0; k < 2; k++) runs.push(d.runDetections() >= 0);
        print(JSON.stringify(runs));
        Queues.create("b-done");
    """ % detector)
    v = values(r)
    assert v[:6] == [[True, 10, True], True, True, True, True, True] and v[6][0] == 1000000, r.out
    b = r.lines("(task:1)> ")
    assert [l for l in b if not l.startswith("Warning")] == ["[true,true,true]"], r.out
    tunes = [int(c.split()[1]) for c in while_streaming(calls) if c.startswith("setFrequency")]
    assert tunes[0] == 433920000 and (len(tunes) == 1 or detector.startswith("Power")), calls
    said = "Warning : receiver tavextest:line retuned to %.6f MHz: its stream has 1 other reader"
    assert [l for l in b if l.startswith("Warning")] == [said % (hz / 1e6) for hz in tunes], r.out
    assert not any("Warning" in l for l in r.lines())
