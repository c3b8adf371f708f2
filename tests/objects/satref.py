"""Shared pieces of the satellite script tests: the frozen clock, constructed
element sets and skyfield on a time scale with UT1 = UTC."""
import atexit
import datetime
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orbit"))
from tle_writer import TleFields, format_tle, mean_motion_for_perigee  # noqa: E402
from tavexrun import preload_env, program_lib_dir, program_machine  # noqa: E402

# Every test script runs with the real-time clock frozen at this instant.
FROZEN = datetime.datetime(2026, 3, 14, 9, 26, 53, tzinfo=datetime.timezone.utc)
FROZEN_MS = int(FROZEN.timestamp() * 1000)


def faketime_preload():
    """LD_PRELOAD for a frozen clock in the program: libfaketime of its
    processor; for a 32-bit ARM build (a 64-bit time_t, whose clock
    functions libfaketime does not take) the shim faketime64.c ahead of it,
    built here with that processor's compiler."""
    lib = program_lib_dir() + "/faketime/libfaketime.so.1"
    if program_machine() != 40:
        return lib
    folder = tempfile.mkdtemp(prefix="tavex-faketime64-")
    atexit.register(shutil.rmtree, folder, True)
    shim = os.path.join(folder, "faketime64.so")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "faketime64.c")
    subprocess.run(["arm-linux-gnueabihf-gcc", "-O2", "-shared", "-fPIC", "-o", shim, source], check=True,
                   timeout=120)
    return shim + ":" + lib


FAKETIME_PRELOAD = faketime_preload()


def frozen_env(when):
    """Environment for a program whose wall clock stands at when (a datetime
    in UTC); its monotonic clock keeps running for the waits."""
    return dict(preload_env(FAKETIME_PRELOAD), FAKETIME=when.strftime("%Y-%m-%d %H:%M:%S"),
                FAKETIME_DONT_FAKE_MONOTONIC="1")


FROZEN_ENV = frozen_env(FROZEN)
EPOCH_DAY = 73.25  # 2026-03-14 06:00 UTC, three hours before the frozen instant

STATIONS = [("paris", 48.85, 2.35, 35.0), ("quito", -0.18, -78.47, 2850.0), ("tromso", 69.65, 18.96, 10.0)]


def fields(catalog, **kw):
    base = dict(catalog=catalog, epoch_year=26, epoch_day=EPOCH_DAY, ndot=0.0, bstar=0.0)
    base.update(kw)
    return TleFields(**base)


def constellation():
    """About twenty sets: LEO, MEO and a Molniya-like orbit, catalogue
    numbers 40001 onwards."""
    rng = random.Random(24)
    sets = []
    for i in range(14):  # LEO
        incl = rng.choice([51.6, 97.5, 65.0, 82.0, 28.5, 98.7, 45.0])
        ecc = round(rng.uniform(0.0001, 0.01), 7)
        mm = mean_motion_for_perigee(rng.uniform(400.0, 900.0), ecc, incl)
        sets.append(format_tle(fields(40001 + i, inclination=incl, eccentricity=ecc, mean_motion=mm,
                                      node=round(rng.uniform(0, 359), 4), arg_perigee=round(rng.uniform(0, 359), 4),
                                      mean_anomaly=round(rng.uniform(0, 359), 4), bstar=2e-5)))
    for i in range(5):  # MEO
        sets.append(format_tle(fields(40101 + i, inclination=round(rng.uniform(50, 65), 4),
                                      eccentricity=round(rng.uniform(0.0005, 0.02), 7),
                                      mean_motion=round(rng.uniform(2.0, 4.5), 8),
                                      node=round(rng.uniform(0, 359), 4), arg_perigee=round(rng.uniform(0, 359), 4),
                                      mean_anomaly=round(rng.uniform(0, 359), 4))))
    sets.append(format_tle(fields(40201, inclination=63.4, eccentricity=0.72, mean_motion=2.00563, node=120.0,
                                  arg_perigee=270.0, mean_anomaly=20.0)))
    return sets


def skyfield_ts():
    from skyfield.api import load
    return load.timescale(delta_t=69.184)


def wgs72():
    from skyfield.toposlib import Geoid
    return Geoid("WGS72", 6378135.0, 298.26)


def station(lat, lon, alt_m):
    return wgs72().latlon(lat, lon, elevation_m=alt_m)


def sat(l1, l2, ts):
    from skyfield.api import EarthSatellite
    return EarthSatellite(l1, l2, "x", ts)


def t_at(ts, unix_seconds):
    d = datetime.datetime.fromtimestamp(unix_seconds, tz=datetime.timezone.utc)
    return ts.utc(d.year, d.month, d.day, d.hour, d.minute, d.second + d.microsecond / 1e6)


def range_rate(s, topo, t):
    """Range rate in m/s seen from the station on the rotating earth."""
    from skyfield.framelib import itrs
    _, _, dist, _, _, rate = (s - topo).at(t).frame_latlon_and_rates(itrs)
    return rate.km_per_s * 1000.0


def trunc3(v):
    return math.trunc(v * 1000.0) / 1000.0
