#!/usr/bin/python3
"""python3-sgp4 (Satrec, WGS72, opsmode 'i') over its own verification sets.

For every set of SGP4-VER.TLE (lines cut to 69 characters) prints one line
    set <index> <catalogue> <start> <stop> <step>
then, for every minute from start to stop in step (stop included, and 0
first when the range does not hold it), one line
    <minutes> <error> <x> <y> <z> <vx> <vy> <vz>
km and km/s; error is python3-sgp4's error code (0 when fine).
"""
import os
import sys

import sgp4
from sgp4.api import Satrec, WGS72


def sets(path):
    lines = [l.rstrip("\r\n") for l in open(path) if l[:2] in ("1 ", "2 ")]
    for i in range(0, len(lines), 2):
        l1, l2 = lines[i], lines[i + 1]
        start, stop, step = (float(v) for v in l2[69:].split())
        yield l1[:69], l2[:69], start, stop, step


def minutes(start, stop, step):
    out = [] if start == 0.0 else [0.0]
    t = start
    while t <= stop + 1e-9:
        out.append(t)
        t += step
    if out[-1] < stop - 1e-9:
        out.append(stop)
    return out


def main():
    folder = os.path.dirname(sgp4.__file__)
    for n, (l1, l2, start, stop, step) in enumerate(sets(os.path.join(folder, "SGP4-VER.TLE"))):
        sat = Satrec.twoline2rv(l1, l2, WGS72)
        print("set", n, sat.satnum, start, stop, step)
        for t in minutes(start, stop, step):
            e, r, v = sat.sgp4_tsince(t)
            print("%.8f %d %.10f %.10f %.10f %.12f %.12f %.12f" % ((t, e) + tuple(r) + tuple(v)))


if __name__ == "__main__":
    sys.exit(main())
