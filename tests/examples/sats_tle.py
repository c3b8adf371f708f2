#!/usr/bin/python3
"""Writes the bundled element sets of the passes example (examples/data/sats.tle):
four small satellites in low orbits, epoch 2026-12-14 00:00 UTC, written by
the test suite's own TLE writer. Usage: sats_tle.py OUT.tle"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orbit"))
from tle_writer import TleFields, format_tle, mean_motion_for_perigee  # noqa: E402

EPOCH_DAY = 348.0  # 2026-12-14 00:00 UTC

# name, catalogue number, designator, inclination, node, eccentricity,
# argument of perigee, mean anomaly, perigee (km), B*
SATS = [
    ("TAVEX-SAT 1", 70001, "26001A", 97.55, 41.2, 0.0012, 88.0, 272.3, 520.0, 3.1e-4),
    ("TAVEX-SAT 2", 70002, "26001B", 97.55, 43.9, 0.0014, 91.5, 140.6, 515.0, 3.4e-4),
    ("ORBITER 3", 70003, "26017C", 51.64, 210.7, 0.0006, 40.1, 320.0, 415.0, 2.2e-4),
    ("POLAR LINK", 70004, "26033A", 86.40, 305.5, 0.0021, 150.9, 45.8, 760.0, 9.0e-5),
]


def main(path):
    lines = []
    for name, cat, desig, incl, node, ecc, argp, ma, perigee, bstar in SATS:
        f = TleFields(catalog=cat, designator=desig, epoch_year=26, epoch_day=EPOCH_DAY, ndot=0.0, bstar=bstar,
                      inclination=incl, node=node, eccentricity=ecc, arg_perigee=argp, mean_anomaly=ma,
                      mean_motion=mean_motion_for_perigee(perigee, ecc, incl), revolution=100)
        lines += [name] + list(format_tle(f))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
