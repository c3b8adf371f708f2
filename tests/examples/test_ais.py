"""The ais example on the bundled recording: every vessel the generator sent
comes out with its identity, voyage data and both of its positions, the
DDC having taken the channel from +10 kHz to the middle of the band."""
import os
import sys

import pytest

from example_run import Copy, json_lines, lines

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ais_recording import VESSELS  # noqa: E402


@pytest.fixture
def examples():
    c = Copy()
    yield c
    c.remove()


def test_prints_every_vessel(examples):
    # Over two plays of the 1.75 s recording.
    r = examples.run("ais", "4")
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
        # What is left of the offset after the DDC is the generator's and the
        # demodulator's error, not the receiver's 10 kHz.
        assert all(abs(u["offset_hz"]) < 100 for u in mine), mine
