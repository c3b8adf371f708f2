#!/usr/bin/python3
"""python3-sgp4's reading of element sets: those of SGP4-VER.TLE (cut to 69
characters) and 40 sets from tle_writer.random_tle with seed 18.

Per set three lines: the two element lines, then
    <catalogue> <jd whole> <jd fraction> <bstar> <ndot> <nddot>
    <inclo> <nodeo> <argpo> <mo> <ecco> <no_kozai>
as python3-sgp4 holds them (radians, rad/min, rad/min^2, rad/min^3).
"""
import os
import random
import sys

import sgp4
from sgp4.api import Satrec, WGS72

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tle_writer import random_tle  # noqa: E402


def main():
    path = os.path.join(os.path.dirname(sgp4.__file__), "SGP4-VER.TLE")
    lines = [l.rstrip("\r\n")[:69] for l in open(path) if l[:2] in ("1 ", "2 ")]
    pairs = [(lines[i], lines[i + 1]) for i in range(0, len(lines), 2)]
    rng = random.Random(18)
    pairs += [random_tle(rng) for _ in range(40)]
    for l1, l2 in pairs:
        s = Satrec.twoline2rv(l1, l2, WGS72)
        print(l1)
        print(l2)
        print(s.satnum, repr(s.jdsatepoch), repr(s.jdsatepochF),
              *(repr(v) for v in (s.bstar, s.ndot, s.nddot, s.inclo, s.nodeo, s.argpo, s.mo, s.ecco, s.no_kozai)))


if __name__ == "__main__":
    sys.exit(main())
