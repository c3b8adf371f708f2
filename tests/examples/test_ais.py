"""The ais example: every vessel the generator sent comes out with its
identity, voyage data and both of its positions, the DDC having moved the
channel to the middle of the band: on the bundled 48 kHz recording (the
channel at +10 kHz), and with RADIO changed as for a real receiver tuned to
162 MHz at 288 kHz (the channel at -25 kHz, decimated by 6)."""
import os
import re
import sys

import numpy as np
import pytest
from scipy.signal import resample_poly

from example_run import Copy, json_lines, lines, wakeups_per_second

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ais_recording import OFFSET_HZ, VESSELS  # noqa: E402

WIDE_RATE = 288000


def widen(folder):
    """The bundled recording as a receiver at 162.000 MHz and 288 kHz hears it;
    the example's RADIO line changed to that receiver."""
    x = np.fromfile(os.path.join(folder, "..", "data", "ais.cf32"), dtype=np.complex64)
    y = resample_poly(x, WIDE_RATE // 48000, 1)
    shift = -25000.0 - OFFSET_HZ  # from +10 kHz (of 161.965 MHz) to -25 kHz (of 162 MHz)
    y = (y * np.exp(2j * np.pi * shift * np.arange(len(y)) / WIDE_RATE)).astype(np.complex64)
    y.tofile(os.path.join(folder, "wide.cf32"))
    path = os.path.join(folder, "boot.js")
    with open(path) as f:
        script = f.read()
    script, n = re.subn(r"var RADIO = \{[^}]*\};",
                        'var RADIO = {query: "driver=tavextest,file=wide.cf32,format=CF32,paced=1", '
                        'mhz: 162.0, rate: %d, gain: 40};' % WIDE_RATE, script)
    assert n == 1
    with open(path, "w") as f:
        f.write(script)


@pytest.mark.parametrize("wide", [False, True], ids=["bundled", "wide-receiver"])
def test_prints_every_vessel(wide):
    c = Copy()
    try:
        if wide:
            widen(c.folder("ais"))
        # Over two plays of the 1.75 s recording.
        r = c.run("ais", "4")
    finally:
        c.remove()
    assert r.returncode == 0, r.stderr
    updates = json_lines(r.stdout)
    assert lines(r.stdout)[-1] == "%d vessel updates" % len(updates)
    assert {u["mmsi"] for u in updates} == {str(v["mmsi"]) for v in VESSELS}
    for v in VESSELS:
        mine = [u for u in updates if u["mmsi"] == str(v["mmsi"])]
        last = mine[-1]
        assert (last["name"], last["call"], last["dest"], last["ship_type"]) == \
            (v["name"], v["call"], v["dest"], v["ship_type"]), last
        seen = {(u["lat"], u["lon"], u["sog_kn"], u["cog"]) for u in mine if u["pos_valid"]}
        for lat, lon, sog, cog in v["pos"]:
            assert any(abs(a - lat) < 1e-6 and abs(b - lon) < 1e-6 and s == sog / 10 and c == cog / 10
                       for a, b, s, c in seen), (v["mmsi"], (lat, lon), seen)
        # What is left of the offset after the DDC is the demodulator's
        # estimate of nothing, not the receiver's 10 or 25 kHz.
        assert all(abs(u["offset_hz"]) < 100 for u in mine), mine


def test_without_the_receiver_it_fails():
    c = Copy()
    try:
        r = c.run("ais", "1", env={"SOAPY_SDR_PLUGIN_PATH": c.root})
    finally:
        c.remove()
    assert r.returncode == 1
    assert "\nTask 0 [boot] unexpected end: no receiver: driver=tavextest," in r.stderr
    assert not json_lines(r.stdout)


def test_waits_for_blocks_instead_of_polling(examples):
    """The chain wakes for the blocks (one every 200 ms) and the bounded
    waits of its threads, not to look for blocks or tasks: a look every
    10-50 ms made it about 110 a second."""
    rate = wakeups_per_second(examples, "ais", '"mmsi"')
    assert rate < 80, rate
