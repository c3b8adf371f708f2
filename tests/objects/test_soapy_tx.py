"""Transmitting through the test module's transmitter, whose sink records
the raw 16-bit samples of every write and a line per write: each block
upsampled (scipy's upfirdn with the same taps), at full scale, padded to
whole writes; the edge cases of turning on and off; write failures."""
import base64

import numpy as np
import pytest
from scipy import signal

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script, values

IO = 131072
PRELUDE = OUT_JS + ERR_TEXT_JS + """
function block(b64, rate) {
    var iq = new IQData();
    var data = Duktape.dec('base64', b64);
    iq.setLength(data.byteLength / 8);
    iq.setSamples(0, data);
    iq.setSampleRate(rate);
    return iq;
}
"""


def run(script, tmp_path, extra=""):
    q = "driver=tavextest,log=%s,sink=%s%s" % (tmp_path / "calls.log", tmp_path / "sink", extra)
    r = run_script(PRELUDE + script.replace("QUERY", q), timeout=60)
    assert r.rc == 0, r.err
    log = tmp_path / "calls.log"
    return r, (log.read_text().splitlines() if log.exists() else [])


def sink(tmp_path):
    raw = np.fromfile(tmp_path / "sink", np.int16) if (tmp_path / "sink").exists() else np.zeros(0, np.int16)
    writes = [tuple(int(x) for x in l.split()) for l in (tmp_path / "sink.log").read_text().splitlines()] \
        if (tmp_path / "sink.log").exists() else []
    return raw[0::2] + 1j * raw[1::2], writes


def b64(x):
    return base64.b64encode(x.astype(np.complex64).tobytes()).decode()


def taps(n):
    """The transmit low-pass: Kaiser-windowed sinc, 513 taps, cutoff 1/n, times n."""
    half, att = 256, 55.0
    beta = (att - 8.7) * 0.1102 * np.pi
    k = np.arange(1, half + 1)
    hi = 1.0 / n / 2
    w = np.i0(beta * np.sqrt(1 - (k / half) ** 2)) / np.i0(beta)
    side = np.sin(2 * np.pi * k * hi) / (np.pi * k) * w
    return np.concatenate([side[::-1], [2 * hi], side]) * n


def full_scale(v):
    """Truncated toward zero, kept inside the 16-bit range."""
    return np.clip(np.trunc(v), -32768, 32767)


def noise(length, seed, amp=0.3):
    g = np.random.default_rng(seed)
    return (g.standard_normal(length) + 1j * g.standard_normal(length)) * amp


@pytest.mark.parametrize("n", [1, 4, 8])
def test_each_block_is_upsampled_scaled_and_padded(tmp_path, n):
    x = noise(3000, n)
    r, calls = run("""
        var r = Soapy.makeDevice({query: "QUERY,serial=up%d"});
        out(r.hasTX());
        out(r.txOn(433.92, 1000000));
        out(r.txData(block("%s", %d)));
        out(r.txOff());
    """ % (n, b64(x), 1000000 // n), tmp_path)
    assert values(r) == [True, True, True, True]
    got, writes = sink(tmp_path)
    if n == 1:
        want = full_scale(x.real.astype(np.float32) * np.float32(32767)) + 1j * full_scale(
            x.imag.astype(np.float32) * np.float32(32767))
        tol = 0
    else:
        y = signal.upfirdn(taps(n), x.astype(np.complex64).astype(np.complex128), up=n)
        want = full_scale(y.real * 32767) + 1j * full_scale(y.imag * 32767)
        tol = 3  # float against double, one unit of truncation
    burst = len(want)
    padded = -(-burst // IO) * IO
    # The burst, zeros to whole writes, then one write of zeros as the transmitter stops.
    assert len(got) == padded + IO
    assert np.abs(got[:burst].real - want.real).max() <= tol
    assert np.abs(got[:burst].imag - want.imag).max() <= tol
    assert not got[burst:].any()
    assert writes == [(k + 1, IO, IO) for k in range(padded // IO + 1)]
    assert "setTxSampleRate 1000000" in calls


def test_blocks_longer_than_a_write_arrive_whole_and_in_order(tmp_path):
    a, b = noise(200000, 5), noise(1000, 6)
    r, _ = run("""
        var r = Soapy.makeDevice({query: "QUERY,serial=long"});
        out([r.txOn(433.92, 1000000), r.txData(block("%s", 1000000)), r.txData(block("%s", 1000000)), r.txOff()]);
    """ % (b64(a), b64(b)), tmp_path)
    assert values(r) == [[True, True, True, True]]
    got, writes = sink(tmp_path)
    assert len(got) == 4 * IO
    scaled = lambda v: full_scale(v.real.astype(np.float32) * np.float32(32767))
    assert np.array_equal(got[:200000].real, scaled(a))
    assert np.array_equal(got[2 * IO:2 * IO + 1000].real, scaled(b))
    assert [w[0] for w in writes] == [1, 2, 3, 4]


def test_turning_on_and_off_gain_and_refusals(tmp_path):
    r, calls = run("""
        var r = Soapy.makeDevice({query: "QUERY,serial=edges,tx_gain=1:55"});
        out([r.txOff(), r.getTxGain(), r.getMinTXGain(), r.getMaxTXGain()]);
        out([r.setTxGain(20), r.getTxGain()]);
        out(r.txData(block("%s", 1000000)));
        out(r.txOn(433.92, 1000));
        out(r.txOn(868, 2000000));
        var cs16 = block("%s", 1000000); cs16.toCS16();
        out(r.txData(cs16));
        out([r.txData(block("%s", 0)), r.txData(block("%s", 3000000)), r.txData(block("%s", 300000))]);
        out(r.txOff());
        out(r.txOff());
    """ % ((b64(noise(100, 1)),) * 5), tmp_path)
    # A CS16 object is made CF32 on its way to the driver (the driver's own
    # refusal of CS16 blocks is a driver test).
    assert values(r) == [[True, -1, 1, 55], [True, 20], False, True, True, True, [False, False, False], True, True]
    assert "setTxGain 20" in calls
    assert calls.count("setTxSampleRate 1000000") >= 1 and "setTxFrequency 433920000" in calls
    assert "setTxFrequency 868000000" not in calls
    assert "turn TX on first !!!" in r.err
    assert r.err.count("does not divide the TX rate") == 3
    got, _ = sink(tmp_path)
    assert len(got) == 2 * IO  # the converted block, then the closing zeros


@pytest.mark.parametrize("fault", ["tx_error=2", "tx_zero=2"])
def test_after_a_failed_write_blocks_are_refused_and_off_says_so(tmp_path, fault):
    r, _ = run("""
        var r = Soapy.makeDevice({query: "QUERY,serial=fail,%s"});
        out(r.txOn(433.92, 1000000));
        var b = "%s", results = [];
        for (var i = 0; i < 40; i++) results.push(r.txData(block(b, 1000000)));
        out(results.indexOf(false) > 0);
        out(results.lastIndexOf(true) < results.indexOf(false));
        var t0 = Date.now();
        out(r.txOff());
        out(Date.now() - t0 < 3000);
    """ % (fault, b64(noise(200000, 9))), tmp_path)
    assert values(r) == [True, True, True, False, True]
    assert "Soapy Error" in r.err
