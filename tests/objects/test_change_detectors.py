"""Script classes StatChangeDetector and PowerChangeDetector: bursts pushed
as IQData give STARTED, UPDATE and ENDED records, the argument tables, and
captures through a receiver's stream hub that a kill ends at once."""
import os
import time

import numpy as np
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
var seed = 12345;
function gauss() {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    var u = (seed + 1) / 2147483649;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    var v = (seed + 1) / 2147483649;
    return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
}
// n samples of noise (sigma per component) plus tones [cycles/sample, amplitude].
function block(n, rate, centreMHz, sigma, tones, start) {
    var b = DSP.tone(0, n, rate, 0);
    b.setCenterFrequency(centreMHz);
    var f = new Float32Array(2 * n);
    for (var i = 0; i < n; i++) {
        var re = sigma * gauss(), im = sigma * gauss();
        for (var k = 0; k < tones.length; k++) {
            var ph = 2 * Math.PI * tones[k][0] * (start + i);
            re += tones[k][1] * Math.cos(ph); im += tones[k][1] * Math.sin(ph);
        }
        f[2 * i] = re; f[2 * i + 1] = im;
    }
    b.setSamples(0, f);
    return b;
}
function popAll(d) {
    var all = [], r;
    while ((r = d.popDetection()) !== undefined) all.push(r);
    return all;
}
"""


def run(script, **kw):
    return values(run_ok(PRELUDE + script, timeout=120, **kw))


POWER_KEYS = ["data_type", "id", "bin_start", "bin_stop", "center", "bw", "power_level", "snr", "seen_start",
              "seen_stop", "status_code", "status_msg"]
STAT_KEYS = ["id", "center", "bw", "power_level", "snr", "seen_start", "seen_stop", "status_code", "status_msg"]


def test_power_detector_reports_a_burst():
    # 256 bins over 256 kHz at 100 MHz: 1 kHz per bin, 64 frames per run.
    got = run("""
        var d = new PowerChangeDetector(100, 256);
        err(function () { d.runDetections(); });
        d.setPolicy(1);  // raw levels: an ending burst ends at once
        var n = 256 * 64, rate = 256000, plan = [];
        for (var i = 0; i < 36; i++)
            plan.push(i < 10 ? [] : i < 15 ? [[(100 - 128) / 256, 0.1]] :
                      i < 21 ? [[(100 - 128) / 256, 0.1], [(104 - 128) / 256, 0.2]] : []);
        var records = [];
        for (var i = 0; i < 36; i++) {
            if (!d.pushIQ(block(n, rate, 100, 0.001, plan[i], i * n))) out("refused " + i);
            d.runDetections();
            records = records.concat(popAll(d));
        }
        out(records.map(function (r) { return Object.keys(r); }));
        out(records.map(function (r) { return [r.status_code, r.status_msg, r.bin_start, r.bin_stop, r.center, r.bw]; }));
        out([d.getPowerThreshold(), d.popDetection(), d.getLastCapture().getLength()]);
    """)
    assert got[0] == "ERR:PowerChangeDetector::runDetection() configuration not finished, set Receiver first"
    keys, records = got[1], got[2]
    assert all(k == POWER_KEYS for k in keys)
    states = [r[1] for r in records]
    assert states[0] == "STARTED" and "UPDATE" in states and states[-1] == "ENDED"
    assert all(r[0] == {"STARTED": 1, "UPDATE": 2, "ENDED": 3}[r[1]] for r in records)
    start = records[0]
    assert start[2] <= 100 <= start[3]
    assert abs(start[4] - (100 - 0.128 + 0.100)) <= 0.001 + 1e-9  # within one bin of the tone
    assert got[3] == [10, None, 256 * 64]


def test_stat_detector_reports_a_burst():
    # 16 bands over 1.6 MHz at 100 MHz: 100 kHz per band.
    got = run("""
        var d = new StatChangeDetector(100, 16);
        var rate = 1600000, n = 16 * (%d + 1600);  // one run of the detector
        var a = [5 / 16 - 0.5, 0.1], b = [6 / 16 - 0.5, 0.1];
        var plan = [[], [], [a], [a, b], [a, b], [], []];
        var records = [];
        for (var i = 0; i < plan.length; i++) {
            out(d.pushIQ(block(n, rate, 100, 0.001, plan[i], i * n)));
            d.runDetections();
            records = records.concat(popAll(d));
        }
        out(records.map(function (r) { return Object.keys(r); }));
        out(records.map(function (r) { return [r.status_code, r.status_msg, r.center, r.bw]; }));
        out([d.popDetection(), d.setPolicy(1)]);
    """ % 64)
    assert got[:7] == [True] * 7
    records = got[8]
    assert all(k == STAT_KEYS for k in got[7])
    states = [r[1] for r in records]
    assert states[0] == "STARTED" and "UPDATE" in states and states[-1] == "ENDED"
    assert abs(records[0][2] - (100 - 0.8 + 0.5)) <= 0.1 + 1e-9
    assert records[0][3] == 100000
    assert got[9] == [None, False]


def test_argument_tables():
    got = run("""
        var s = new StatChangeDetector(100, 16), p = new PowerChangeDetector(100, 256);
        err(function () { s.setPolicy(); });
        err(function () { s.setRx(); });
        err(function () { s.pushIQ(1, 2); });
        err(function () { s.ignore(1); });
        out([s.ignore(100.5, 100.5), s.ignore(101, 100), s.ignore(99.5, 100.2), s.setPolicy(1)]);
        out([s.setRx(5), s.pushIQ(5), s.pushIQ(new IQData()), s.runDetections()]);
        out([p.ignore(99.5, 100.2), p.ignore(100.5, 100.5), p.ignore(101, 100)]);
        p.pushIQ(DSP.tone(1000, 256 * 4, 256000));
        out([p.ignore(99.99, 100.02), p.setPolicy(1, 2), p.setPolicy(1), p.setRx(5), p.getStatus()]);
        p.setPowerThreshold(12.25);
        out([p.getPowerThreshold(), p.freezeFor(1, 100), p.updateReference(), p.updateReference()]);
        var u = new PowerChangeDetector(), v = new StatChangeDetector(5);
        out([u.setRx(1), u.pushIQ(1), u.ignore(1, 2), u.updateReference(), u.runDetections(),
             u.getStatus(), u.getPowerThreshold(), u.popDetection(), u.getLastCapture(), u.setPolicy(1)]);
        out([v.setRx(1), v.pushIQ(1), v.ignore(1, 2), v.setPolicy(1), v.runDetections(), v.clearDetections(),
             v.popDetection()]);
        err(function () { v.setPolicy(); });
        out([typeof StatChangeDetector.isInstanceOf, new PowerChangeDetector(100, 0).getStatus()]);
    """)
    assert got[:4] == ["ERR:StatChangeDetector::setPolicy( policy ) error check parameters.",
                       "ERR:StatChangeDetector::setRX( policy ) error check parameters.",
                       "ERR:StatChangeDetector::pushIQ( IQ ) error check parameters.",
                       "ERR:StatChangeDetector::ignore( from, to) error check parameters."]
    assert got[4] == [False, False, True, False]
    assert got[5] == [False, False, False, 0]
    assert got[6] == [False, False, False]  # the span is not known before a block
    assert got[7] == [True, None, None, False, "[]"]
    assert got[8] == [12.25, None, True, False]
    assert got[9] == [False, False, False, False, 0, None, None, None, None, None]
    assert got[10] == [False, False, False, False, 0, None, None]
    assert got[11] == "ERR:StatChangeDetector::setPolicy( policy ) error check parameters."
    assert got[12] == ["undefined", None]


SOAPY = os.environ.get("SOAPY_SDR_PLUGIN_PATH")


@pytest.mark.skipif(not SOAPY, reason="needs the tavextest SoapySDR module")
def test_capture_through_a_receiver_hub(tmp_path):
    rec = tmp_path / "rec.cf32"
    n = 4 * 1024 * 1024
    t = np.arange(n)
    x = (0.001 * np.ones(n) + 0.2 * np.exp(2j * np.pi * 0.25 * t)).astype(np.complex64)
    x.tofile(rec)
    got = run("""
        var r = Soapy.makeDevice({query: "driver=tavextest,format=CF32,loop=1,rate=1024000,file=%s"});
        var d = new PowerChangeDetector(100, 1024);
        out([d.setRx(r), d.setRx(r), d.pushIQ(DSP.tone(1, 4096, 1024000))]);
        out(d.updateReference());
        out(d.runDetections() >= 0);
        var c = d.getLastCapture();
        out([c.getLength(), c.getSampleRate() === r.getRxSampleRate()]);
        var s = new StatChangeDetector(100, 16);
        out([s.setRx(r), s.runDetections() >= 0]);
    """ % rec)
    assert got[0] == [True, True, False]
    assert got[1] is True
    assert got[2] is True
    assert got[3][0] > 0 and got[3][0] % 1024 == 0
    assert got[3][1] is True
    assert got[4] == [True, True]


@pytest.mark.skipif(not SOAPY, reason="needs the tavextest SoapySDR module")
def test_kill_ends_a_waiting_capture(tmp_path):
    # A recording that ends at once: the stream stalls, the capture waits.
    rec = tmp_path / "short.cf32"
    np.zeros(16, dtype=np.complex64).tofile(rec)
    r = run_script(OUT_JS + """
        var t = createTask("child.js", argv(0));
        sleep(1000);
        var t0 = Date.now();
        System.kill(t);
        waitTask(t);
        out(Date.now() - t0);
    """, args=str(rec), files={"child.js": """
        var r = Soapy.makeDevice({query: "driver=tavextest,format=CF32,loop=0,file=" + argv(0)});
        var d = new PowerChangeDetector(100, 1024);
        d.setRx(r);
        print("waiting");
        d.runDetections();
        print("not reached");
    """}, timeout=60)
    assert r.rc == 0, r.err
    assert r.lines("(task:1)> ") == ["waiting"]
    # Well inside the 3 s stall limit of the capture: the kill ended it.
    assert values(r)[0] < 1500
    assert "] killed\n" in r.err
