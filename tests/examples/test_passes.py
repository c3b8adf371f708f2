"""The passes example under a frozen clock: its table against skyfield's
passes of the bundled element sets (WGS-72 stations, UT1 = UTC), the
same reference the satellite classes are tested with."""
import datetime
import os
import re
import sys

import numpy as np
import pytest

from example_run import Copy, lines

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "js", "objects"))
from satref import LIBFAKETIME, range_rate, sat, skyfield_ts, station, t_at  # noqa: E402
from test_satellite import skyfield_passes  # noqa: E402

NOW = datetime.datetime(2026, 12, 14, 6, 0, 0, tzinfo=datetime.timezone.utc)
FROZEN_ENV = {
    "LD_PRELOAD": LIBFAKETIME,
    "FAKETIME": NOW.strftime("%Y-%m-%d %H:%M:%S"),
    "FAKETIME_DONT_FAKE_MONOTONIC": "1",
    "ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":"),
}
ROW = re.compile(r"^(.{13}) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  ([\d.]+) +"
                 r"([+-][\d.]+) \.\. ([+-][\d.]+)$")
HOURS = 12


def unix(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()


def read_sets(path):
    with open(path) as f:
        l = [x.rstrip("\n") for x in f if x.strip()]
    return {l[k].strip(): (l[k + 1], l[k + 2]) for k in range(0, len(l), 3)}


@pytest.fixture(scope="module")
def ts():
    return skyfield_ts()


@pytest.mark.parametrize("lat,lon,alt", [(48.85, 2.35, 35), (-33.87, 151.21, 20), (69.65, 18.96, 10)])
def test_table_against_skyfield(ts, lat, lon, alt):
    c = Copy()
    try:
        r = c.run("passes", "%r;%r;%r" % (lat, lon, alt), timeout=120, env=FROZEN_ENV)
        sets = read_sets(os.path.join(c.root, "examples", "data", "sats.tle"))
    finally:
        c.remove()
    assert r.returncode == 0, r.stderr
    out = lines(r.stdout)
    assert out[0] == "station %r, %r, %r m; 4 satellites from ../data/sats.tle; next 12 hours" % (lat, lon, alt)
    assert out[1].startswith("satellite")
    rows = [ROW.match(l) for l in out[2:-1]]
    assert all(rows), out
    assert out[-1] == "%d passes" % len(rows)
    mine = [(m.group(1).strip(), unix(m.group(2)), unix(m.group(3)), float(m.group(4)), float(m.group(5)),
             float(m.group(6))) for m in rows]
    assert [p[1] for p in mine] == sorted(p[1] for p in mine)

    topo = station(lat, lon, alt)
    start = NOW.timestamp()
    ref = []
    for name, (l1, l2) in sets.items():
        s = sat(l1, l2, ts)
        for p in skyfield_passes(s, topo, ts, start, HOURS):
            rise = p["rise"] if p["rise"] is not None else start
            fall = p["set"] if p["set"] is not None else start + HOURS * 3600
            ref.append((name, rise, fall, p["max"], s))
    used = set()
    for name, rise, fall, top, s in ref:
        match = [i for i, p in enumerate(mine) if p[0] == name and abs(p[1] - rise) < 2.1 and abs(p[2] - fall) < 2.1]
        if not match:
            # The predictor steps 180 s: a shorter grazing pass may slip through.
            assert fall - rise <= 180, (name, rise, fall, mine)
            continue
        used.add(match[0])
        _, aos, los, el, hi, lo = mine[match[0]]
        assert abs(el - top) < 0.1, (name, el, top)
        t = np.arange(rise + 0.5, fall, 0.5)
        shifts = [-range_rate(s, topo, t_at(ts, u)) * 437e6 / 299792458.0 / 1000 for u in t]
        assert abs(hi - max(shifts)) < 0.05 and abs(lo - min(shifts)) < 0.05, (name, hi, lo, max(shifts), min(shifts))
    assert used == set(range(len(mine))), mine
    assert len(mine) >= 3
