#!/usr/bin/python3
"""Constructed element sets for the model-choice cases, three lines each:
a case name, then the two element lines (tle_writer)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tle_writer import TleFields, format_tle, mean_motion_for_perigee  # noqa: E402


def perigee_case(perigee, ecc=0.001, incl=51.6416):
    return TleFields(eccentricity=ecc, inclination=incl, mean_motion=mean_motion_for_perigee(perigee, ecc, incl),
                     bstar=1.0e-4)


CASES = {
    "period_equatorial": TleFields(mean_motion=6.4, eccentricity=0.001, inclination=0.0),
    "period_polar": TleFields(mean_motion=6.4, eccentricity=0.001, inclination=90.0),
    "perigee_219": perigee_case(219.0),
    "perigee_221": perigee_case(221.0),
    "perigee_97": perigee_case(97.0),
    "perigee_140": perigee_case(140.0),
    "ecc_0999": TleFields(mean_motion=2.0, eccentricity=0.999),
    "ecc_09991": TleFields(mean_motion=2.0, eccentricity=0.9991),
    "incl_negative": TleFields(inclination=-51.6416),
}


def main():
    for name, fields in CASES.items():
        print(name)
        print("\n".join(format_tle(fields)))


if __name__ == "__main__":
    sys.exit(main())
