"""The passes example under a frozen clock: its table against skyfield's
passes of the bundled element sets (WGS-72 stations, UT1 = UTC), the
same reference the satellite classes are tested with."""
import datetime
import os
import re
import sys

import numpy as np
import pytest

from example_run import EXAMPLES, Copy, lines

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "objects"))
from satref import frozen_env, range_rate, sat, skyfield_ts, station, t_at  # noqa: E402
from test_satellite import skyfield_passes  # noqa: E402

NOW = datetime.datetime(2026, 12, 14, 6, 0, 0, tzinfo=datetime.timezone.utc)
FROZEN_ENV = frozen_env(NOW)
ROW = re.compile(r"^(.{13}) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  ([\d.]+) +"
                 r"([+-][\d.]+) \.\. ([+-][\d.]+)((?:  \[up at start\])?(?:  \[up at end\])?)$")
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


def frozen_at(when):
    return frozen_env(datetime.datetime.fromtimestamp(when, datetime.timezone.utc))


def run_passes(args, env):
    c = Copy()
    try:
        r = c.run("passes", args, timeout=120, env=env)
        return r, read_sets(os.path.join(c.root, "examples", "data", "sats.tle"))
    finally:
        c.remove()


def check_table(ts, r, sets, lat, lon, alt, start, hours, hours_text):
    """The example's table of the window [start, start + hours] against
    skyfield's passes, marks of passes cut by the window's edges included;
    the rows, as (name, aos, los, el, hi, lo, marks)."""
    assert r.returncode == 0, r.stderr
    out = lines(r.stdout)
    assert out[0] == "station %r, %r, %r m; 4 satellites from ../data/sats.tle; next %s hours" % (
        lat, lon, alt, hours_text)
    assert out[1].startswith("satellite")
    rows = [ROW.match(l) for l in out[2:-1]]
    assert all(rows), out
    assert out[-1] == "%d passes" % len(rows)
    mine = [(m.group(1).strip(), unix(m.group(2)), unix(m.group(3)), float(m.group(4)), float(m.group(5)),
             float(m.group(6)), m.group(7)) for m in rows]
    assert [p[1] for p in mine] == sorted(p[1] for p in mine)

    topo = station(lat, lon, alt)
    ref = []
    for name, (l1, l2) in sets.items():
        s = sat(l1, l2, ts)
        for p in skyfield_passes(s, topo, ts, start, hours):
            rise = p["rise"] if p["rise"] is not None else start
            fall = p["set"] if p["set"] is not None else start + hours * 3600
            marks = ("  [up at start]" if p["rise"] is None else "") + ("  [up at end]" if p["set"] is None else "")
            ref.append((name, rise, fall, p["max"], s, marks))
    used = set()
    for name, rise, fall, top, s, marks in ref:
        match = [i for i, p in enumerate(mine) if p[0] == name and abs(p[1] - rise) < 2.1 and abs(p[2] - fall) < 2.1]
        if not match:
            # The predictor steps 180 s: a shorter grazing pass may slip through.
            assert fall - rise <= 180, (name, rise, fall, mine)
            continue
        used.add(match[0])
        _, aos, los, el, hi, lo, said = mine[match[0]]
        assert said == marks, (name, rise, fall, said)
        assert abs(el - top) < 0.1, (name, el, top)
        t = np.arange(rise + 0.5, fall, 0.5)
        shifts = np.array([-range_rate(s, topo, t_at(ts, u)) * 437e6 / 299792458.0 / 1000 for u in t])
        if not marks:
            assert abs(hi - max(shifts)) < 0.05 and abs(lo - min(shifts)) < 0.05, (name, hi, lo, max(shifts),
                                                                                    min(shifts))
        else:
            # Cut mid-pass, where the shift changes fast: the details' samples
            # (every 1 to 2 s) may stop up to 2 s short of the window's edge.
            inner = shifts[(t > rise + 2) & (t < fall - 2)]
            assert max(inner) - 0.05 < hi < max(shifts) + 0.05, (name, hi, max(inner), max(shifts))
            assert min(shifts) - 0.05 < lo < min(inner) + 0.05, (name, lo, min(inner), min(shifts))
    assert used == set(range(len(mine))), mine
    return mine


@pytest.mark.parametrize("lat,lon,alt", [(48.85, 2.35, 35), (-33.87, 151.21, 20), (69.65, 18.96, 10)])
def test_table_against_skyfield(ts, lat, lon, alt):
    r, sets = run_passes("%r;%r;%r" % (lat, lon, alt), FROZEN_ENV)
    mine = check_table(ts, r, sets, lat, lon, alt, NOW.timestamp(), HOURS, "12")
    assert len(mine) >= 3


def test_passes_cut_by_the_window_are_marked(ts):
    """A window that opens in the middle of one pass and closes in the
    middle of another: those two are marked, the whole ones are not."""
    lat, lon, alt = 48.85, 2.35, 35
    sets = read_sets(os.path.join(EXAMPLES, "data", "sats.tle"))
    topo = station(lat, lon, alt)
    whole = sorted((p["rise"], p["set"]) for l1, l2 in sets.values()
                   for p in skyfield_passes(sat(l1, l2, ts), topo, ts, NOW.timestamp(), HOURS)
                   if p["rise"] is not None and p["set"] is not None and p["set"] - p["rise"] > 400)
    first = whole[0]
    last = next(p for p in whole if p[0] > first[1] + 3 * 3600)
    start = float(int((first[0] + first[1]) / 2))
    hours = round((last[0] + last[1]) / 2 - start) / 3600.0
    r, sets = run_passes("%r;%r;%r;%r" % (lat, lon, alt, hours), frozen_at(start))
    mine = check_table(ts, r, sets, lat, lon, alt, start, hours, "%r" % hours)
    marks = [p[6] for p in mine]
    assert "  [up at start]" in marks and "  [up at end]" in marks and "" in marks, mine
