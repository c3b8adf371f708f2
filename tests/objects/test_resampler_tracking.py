"""Script classes Resampler and CarrierTracking as scripts use them: blocks,
rates and queues, a carrier followed to its offset, and both classes' full
queues."""
from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// n samples of a tone at hz from sample `start` on, centre 145.8 MHz.
function tone(n, rate, hz, start) {
    var iq = new IQData("t");
    iq.setLength(n);
    iq.setSampleRate(rate);
    iq.setCenterFrequency(145.8);
    var a = new Float32Array(2 * n), w = 2 * Math.PI * hz / rate;
    start = start || 0;
    for (var i = 0; i < n; i++) { a[2 * i] = Math.cos(w * (i + start)); a[2 * i + 1] = Math.sin(w * (i + start)); }
    iq.setSamples(0, a);
    return iq;
}
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def test_resampler_blocks_rates_and_queue():
    r = run("""
        var rs = new Resampler();
        out(rs.read().getLength());
        out(rs.write(tone(100000, 2400000, 1000), 2));
        var a = rs.read(), b = rs.read();
        out([a.getLength(), a.getSampleRate(), a.getCenterFrequency(), b.getLength(), b.getSampleRate(),
             rs.read().getLength()]);
        // Ratio 1: as many samples out as in.
        var one = new Resampler();
        one.write(tone(5000, 48000, 0), 1);
        one.write(tone(5000, 48000, 0), 1);
        out(one.read().getLength() + one.read().getLength());
        // Ten unread blocks: refused; the oldest comes first.
        var q = new Resampler(), w = [];
        for (var i = 0; i < 11; i++) w.push(q.write(tone(100 + i, 48000, 0), 1));
        out(w);
        out(q.read().getLength());
        out(q.write(tone(1000, 48000, 0), 0.5));
        // Twelve pieces in one write: the two that find the queue full wait
        // behind it; every sample comes out.
        var big = new Resampler();
        out(big.write(tone(65536 * 12, 48000, 0), 1));
        var n = 0, samples = 0, len;
        while ((len = big.read().getLength()) > 0) { n++; samples += len; }
        out([n, samples]);
        out(big.write(new IQData(), 2));
        out(big.write({}, 2));
    """)
    v = values(r)
    assert v[0] == 0
    assert v[1] is True
    la, ra, ca, lb, rb, empty = v[2]
    assert abs(la - 32768) <= 1 and abs(lb - (100000 - 65536) / 2) <= 1
    assert ra == rb == 1200000 and abs(ca - 145.8) < 1e-9 and empty == 0
    assert abs(v[3] - 10000) <= 1
    assert v[4] == [True] * 10 + [False]
    assert abs(v[5] - 100) <= 1
    assert v[6] is True and v[7] is True
    assert v[8][0] == 12 and abs(v[8][1] - 65536 * 12) <= 1
    assert v[9] is False and v[10] is False


def test_ratio_bounds_are_inclusive():
    # 0.001 and 1000 themselves are ratios; just past them is refused.
    r = run("""
        out([new Resampler().write(tone(100, 48000, 0), 0.001), new Resampler().write(tone(5000, 48000, 0), 1000)]);
        var rs = new Resampler();
        rs.write(tone(100, 48000, 0), 0.001);
        var b = rs.read();
        out([b.getLength(), b.getSampleRate()]);
        err(function () { new Resampler().write(tone(100, 48000, 0), 0.000999); });
        err(function () { new Resampler().write(tone(100, 48000, 0), 1000.001); });
    """)
    v = values(r)
    assert v[0] == [True, True]
    assert abs(v[1][0] - 100000) <= 16 and v[1][1] == 47999996  # 48000 / float(0.001) in single precision
    assert v[2:] == ["ERR:Resampler::write() ration not valid [0.001]",
                     "ERR:Resampler::write() ration not valid [1000.0]"]


def test_carrier_is_followed_to_its_offset():
    r = run("""
        var ct = new CarrierTracking();
        out([ct.read().getLength(), ct.isLocked(), ct.getFrequencyError()]);
        var last, centre = [];
        for (var k = 0; k < 60; k++) {
            var iq = tone(4096, 48000, 1500, k * 4096);
            out(ct.write(iq) && iq.getLength() === 0 ? "taken" : "kept");
            last = ct.read();
        }
        var err = ct.getFrequencyError();
        out([err, ct.isLocked(), last.getLength(), last.getSampleRate(),
             Math.round((last.getCenterFrequency() - 145.8) * 1e6) - Math.round(err)]);
        // Lock waiting: the first block, far from its carrier, is dropped.
        var lw = new CarrierTracking();
        out(lw.configure({lock_wait: true}));
        lw.write(tone(16384, 2400000, 20000, 0));
        out([lw.read().getLength(), lw.isLocked()]);
        lw.write(tone(16384, 2400000, 20000, 16384));
        out([lw.read().getLength(), lw.isLocked(), Math.abs(lw.getFrequencyError() - 20000) < 100]);
    """)
    v = values(r)
    assert v[0] == [0, False, 0]
    assert v[1:61] == ["taken"] * 60
    err, locked, n, rate, centre_diff = v[61]
    assert abs(err - 1500) < 4 and locked is True
    assert n == 4096 and rate == 48000
    assert centre_diff == 0  # output centre = input centre + error
    assert v[62] is True
    assert v[63] == [0, False]
    assert v[64] == [16384, True, True]


def test_configure_table_and_full_queues():
    r = run("""
        var ct = new CarrierTracking();
        out([ct.configure({}), ct.configure({filter_enable: true, cutoff: 0.6}),
             ct.configure({filter_enable: true, cutoff: 0}), ct.configure({filter_enable: true, cutoff: 0.25}),
             ct.configure({filter_enable: false, cutoff: 7}), ct.configure({filter_enable: true, cutoff: NaN})]);
        ct.configure({});
        var w = [], kept;
        for (var i = 0; i < 21; i++) {
            var iq = tone(1000, 48000, 100, i * 1000);
            w.push(ct.write(iq));
            kept = iq;
        }
        out(w);
        out(kept.getLength());          // the refused block stays with the script
        var n = 0;
        while (ct.read().getLength() > 0) n++;
        out(n);                         // ten processed, the waiting ten follow as room comes
        out(ct.write(kept));
        n = 0;
        while (ct.read().getLength() > 0) n++;
        out(n);
        out([ct.write(tone(1000, 48000, 100, 0)), ct.read().getLength(), ct.read().getLength(),
             ct.read().getLength()]);
        out([ct.write(new IQData()), ct.write(5)]);
    """)
    v = values(r)
    assert v[0] == [True, False, False, True, True, False]
    assert v[1] == [True] * 20 + [False]
    assert v[2] == 1000
    # Ten processed; the ten waiting follow as reads make room, and the
    # refused block, written again, joins them: nothing stalls.
    assert v[3] == 10
    assert v[4] is True
    assert v[5] == 10
    assert v[6] == [True, 1000, 1000, 0]
    assert v[7] == [False, False]
