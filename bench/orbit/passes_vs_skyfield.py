#!/usr/bin/python3
"""tavex's predictPasses against skyfield's find_events, per satellite-day.

Writes 3,000 synthetic element sets (LEO, MEO, GEO, eccentric; epoch
2026-03-14), runs build/app/tavex (or --tavex PATH) on a script that loads
them with TLE.loadTLE and calls predictPasses(observer, 24) for every one,
timing the loop inside the script, then times skyfield's
find_events(altitude_degrees=0) over the same day for a 100-set sample.
Prints both as ms per satellite-day and their ratio. With the pure-Python
sgp4 (Debian's), it also prints skyfield's time less the time inside sgp4's
propagation: what skyfield would cost on an infinitely fast compiled sgp4.

Usage (from the build folder): /usr/bin/python3 ../bench/orbit/passes_vs_skyfield.py [--tavex PATH] [--count N]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import sgp4.api

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "orbit"))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402
from tle_writer import TleFields, format_tle, mean_motion_for_perigee  # noqa: E402

START = (2026, 3, 14, 9, 26, 53)
STATION = (48.85, 2.35, 35.0)


def make_sets(count):
    rng = random.Random(3000)
    out = []
    for i in range(count):
        kind = i % 4
        f = dict(catalog=10000 + i, epoch_year=26, epoch_day=73.25, ndot=0.0, nddot=0.0,
                 node=round(rng.uniform(0, 359), 4), arg_perigee=round(rng.uniform(0, 359), 4),
                 mean_anomaly=round(rng.uniform(0, 359), 4))
        if kind == 0:
            ecc = round(rng.uniform(0.0001, 0.01), 7)
            incl = round(rng.uniform(0, 100), 4)
            f.update(inclination=incl, eccentricity=ecc, bstar=2e-5,
                     mean_motion=mean_motion_for_perigee(rng.uniform(350, 1200), ecc, incl))
        elif kind == 1:
            f.update(inclination=round(rng.uniform(50, 65), 4), eccentricity=round(rng.uniform(0.0005, 0.02), 7),
                     mean_motion=round(rng.uniform(2.0, 4.5), 8), bstar=0.0)
        elif kind == 2:
            f.update(inclination=round(rng.uniform(0, 5), 4), eccentricity=round(rng.uniform(0.0001, 0.001), 7),
                     mean_motion=round(rng.uniform(1.0, 1.003), 8), bstar=0.0)
        else:
            f.update(inclination=round(rng.uniform(60, 66), 4), eccentricity=round(rng.uniform(0.6, 0.74), 7),
                     arg_perigee=270.0, mean_motion=round(rng.uniform(2.0, 2.01), 8), bstar=0.0)
        out.append(format_tle(TleFields(**f)))
    return out


def time_tavex(tavex, sets):
    with tempfile.TemporaryDirectory(prefix="tavex-bench-") as folder:
        return time_tavex_in(tavex, sets, folder)


def time_tavex_in(tavex, sets, folder):
    with open(os.path.join(folder, "sets.tle"), "w") as fh:
        for i, (l1, l2) in enumerate(sets):
            fh.write("S%d\n%s\n%s\n" % (i, l1, l2))
    with open(os.path.join(folder, "boot.js"), "w") as fh:
        fh.write("""
        var o = new Observer("b"); o.setPosition({latitude: %r, longitude: %r, altitude: %r});
        var sets = TLE.loadTLE("sets.tle"), sats = [];
        sets.forEach(function (t) { var s = new Satellite(t.name); s.setTLE(t.L1, t.L2); sats.push(s); });
        var n = 0, t0 = Date.now();
        sats.forEach(function (s) { n += s.predictPasses(o, 24).length; });
        print("RESULT " + JSON.stringify({ms: Date.now() - t0, sats: sats.length, passes: n}));
        """ % STATION)
    env = dict(os.environ, LD_PRELOAD="/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
               FAKETIME="%04d-%02d-%02d %02d:%02d:%02d" % START, FAKETIME_DONT_FAKE_MONOTONIC="1")
    # The clock is frozen, so the script's Date.now() cannot time the loop: time the run instead,
    # and a run without the loop, and take the difference.
    t0 = time.monotonic()
    r = subprocess.run([tavex, "-f", "boot.js"], cwd=folder, capture_output=True, text=True, env=env, timeout=600)
    full = time.monotonic() - t0
    line = next(l for l in r.stdout.splitlines() if "RESULT " in l)
    res = json.loads(line.split("RESULT ", 1)[1])
    src = open(os.path.join(folder, "boot.js")).read().replace("n += s.predictPasses(o, 24).length;", "")
    open(os.path.join(folder, "boot.js"), "w").write(src)
    t0 = time.monotonic()
    subprocess.run([tavex, "-f", "boot.js"], cwd=folder, capture_output=True, text=True, env=env, timeout=600)
    base = time.monotonic() - t0
    res["ms"] = (full - base) * 1000.0
    return res


class PropagationClock:
    """Time spent inside sgp4's propagation while skyfield runs. With the
    pure-Python sgp4 the rest of find_events is what skyfield costs with an
    infinitely fast compiled sgp4: a bound the compiled peer cannot beat."""

    def __init__(self):
        self.seconds = 0.0
        self.depth = 0
        self.saved = {}

    def __enter__(self):
        cls = sgp4.api.Satrec
        for name in ("sgp4", "sgp4_array"):
            inner = getattr(cls, name)
            self.saved[name] = inner

            def timed(*args, _inner=inner, **kw):
                # sgp4_array calls sgp4 per time: count the outer call only.
                if self.depth:
                    return _inner(*args, **kw)
                self.depth += 1
                t = time.perf_counter()
                try:
                    return _inner(*args, **kw)
                finally:
                    self.seconds += time.perf_counter() - t
                    self.depth -= 1
            setattr(cls, name, timed)
        return self

    def __exit__(self, *exc):
        for name, inner in self.saved.items():
            setattr(sgp4.api.Satrec, name, inner)


def time_skyfield(sets, clock=None):
    from skyfield.api import EarthSatellite, load
    from skyfield.toposlib import Geoid
    ts = load.timescale(delta_t=69.184)
    topo = Geoid("WGS72", 6378135.0, 298.26).latlon(*STATION[:2], elevation_m=STATION[2])
    t0, t1 = ts.utc(*START), ts.utc(START[0], START[1], START[2] + 1, *START[3:])
    events = 0
    start = time.monotonic()
    for l1, l2 in sets:
        s = EarthSatellite(l1, l2, "x", ts)
        times, ev = s.find_events(topo, t0, t1, altitude_degrees=0.0)
        events += len(ev)
    return (time.monotonic() - start) * 1000.0, events


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavex", default=os.path.join(os.getcwd(), "app", "tavex"))
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--sample", type=int, default=100)
    a = ap.parse_args()
    benchlib.print_peers(benchlib.module_version("skyfield"), benchlib.module_version("sgp4") +
                         (" (compiled)" if sgp4.api.accelerated else " (pure Python)"))
    sets = make_sets(a.count)
    t = time_tavex(a.tavex, sets)
    per_t = t["ms"] / t["sats"]
    sample = sets[::max(1, len(sets) // a.sample)][:a.sample]
    ms, events = time_skyfield(sample)
    per_s = ms / len(sample)
    bound = None
    if not sgp4.api.accelerated:
        with PropagationClock() as clock:
            ms2, _ = time_skyfield(sample)
        # The rest, scaled to the untimed run's total.
        bound = (ms2 - clock.seconds * 1000.0) * (ms / ms2) / len(sample)
    print("tavex predictPasses: %d satellite-days in %.0f ms, %d passes: %.3f ms per satellite-day"
          % (t["sats"], t["ms"], t["passes"], per_t))
    print("skyfield find_events: %d satellite-days in %.0f ms, %d events: %.3f ms per satellite-day"
          % (len(sample), ms, events, per_s))
    print("ratio: tavex is %.1fx faster" % (per_s / per_t))
    if bound is not None:
        print("skyfield find_events without its sgp4 propagation (what any compiled sgp4 leaves): "
              "%.3f ms per satellite-day; ratio: tavex is %.1fx faster" % (bound, bound / per_t))


if __name__ == "__main__":
    main()
