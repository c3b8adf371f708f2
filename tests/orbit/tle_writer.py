#!/usr/bin/python3
"""Writes two-line element sets in the fixed-column format, with checksums.

Importable by any test (PYTHONPATH=tests/orbit or sys.path), no dependencies:

    from tle_writer import TleFields, format_tle, checksum, random_tle
    l1, l2 = format_tle(TleFields(catalog=25544, inclination=51.6, ...))
    l1, l2 = random_tle(random.Random(7))          # a plausible set, fixed seed
    n = mean_motion_for_perigee(220.0, ecc, incl)  # rev/day for a perigee (km)

Every field is written at its columns (1-based): line 1 catalogue 3-7,
classification 8, designator 10-17, epoch 19-32, first derivative 34-43,
second derivative 45-52, B* 54-61, ephemeris type 63, element number 65-68;
line 2 inclination 9-16, node 18-25, eccentricity 27-33, argument of perigee
35-42, mean anomaly 44-51, mean motion 53-63, revolution number 64-68; the
checksum digit in column 69 (digits count their value, '-' counts 1).
"""
import dataclasses
import math
import random

# WGS-72, as the propagator uses it.
XKE = 0.07436691613317342
CK2 = 0.5 * 0.001082616
EARTH_RADIUS_KM = 6378.135


@dataclasses.dataclass
class TleFields:
    catalog: int = 25544
    classification: str = "U"
    designator: str = "98067A"
    epoch_year: int = 24           # two digits: 57..99 -> 19xx, 00..56 -> 20xx
    epoch_day: float = 100.5       # day of year, 1.0 = 1 January 00:00
    ndot: float = 0.00002182       # rev/day^2 (first derivative / 2)
    nddot: float = 0.0             # rev/day^3 (second derivative / 6)
    bstar: float = 0.0
    ephemeris_type: int = 0
    element_number: int = 999
    inclination: float = 51.6416   # degrees
    node: float = 247.4627
    eccentricity: float = 0.0006703
    arg_perigee: float = 130.5360
    mean_anomaly: float = 325.0288
    mean_motion: float = 15.72125391  # rev/day
    revolution: int = 56353


def checksum(line68):
    """Modulo-10 sum of the digits of the first 68 columns, '-' counting 1."""
    total = 0
    for c in line68[:68]:
        if c.isdigit():
            total += int(c)
        elif c == "-":
            total += 1
    return total % 10


def exponent_field(value):
    """The 8-column form of B* and the second derivative: sign, five mantissa
    digits with an assumed leading point, exponent sign and digit ('-11606-4')."""
    if value == 0.0:
        return " 00000-0"
    sign = "-" if value < 0 else " "
    v = abs(value)
    exp = math.floor(math.log10(v)) + 1
    mant = int(round(v / 10.0 ** exp * 100000))
    if mant >= 100000:
        mant //= 10
        exp += 1
    if not -9 <= exp <= 9:
        raise ValueError("exponent out of one digit: %r" % value)
    return "%s%05d%s%d" % (sign, mant, "-" if exp < 0 else "+", abs(exp))


def first_derivative_field(value):
    """10 columns, point at the second: '-.00002182' or ' .00002182'."""
    text = "%.8f" % abs(value)
    if not text.startswith("0."):
        raise ValueError("first derivative must be below 1: %r" % value)
    return ("-" if value < 0 else " ") + text[1:]


def with_checksum(line68):
    assert len(line68) == 68, (len(line68), line68)
    return line68 + str(checksum(line68))


def format_tle(f):
    """(line one, line two), 69 characters each."""
    l1 = "1 %05d%1s %-8s %02d%012.8f %s %s %s %1d %4d" % (
        f.catalog, f.classification, f.designator[:8], f.epoch_year, f.epoch_day,
        first_derivative_field(f.ndot), exponent_field(f.nddot), exponent_field(f.bstar),
        f.ephemeris_type, f.element_number)
    ecc = "%07d" % int(round(f.eccentricity * 1e7))
    if len(ecc) != 7:
        raise ValueError("eccentricity must be below 1: %r" % f.eccentricity)
    l2 = "2 %05d %8.4f %8.4f %s %8.4f %8.4f %11.8f%5d" % (
        f.catalog, f.inclination, f.node, ecc, f.arg_perigee, f.mean_anomaly,
        f.mean_motion, f.revolution % 100000)
    return with_checksum(l1), with_checksum(l2)


def brouwer(mean_motion_rev_day, ecc, incl_deg):
    """(semi-major axis in earth radii, mean motion in rad/min) recovered from
    the TLE's Kozai mean motion, as the propagator does."""
    n0 = mean_motion_rev_day * 2.0 * math.pi / 1440.0
    a1 = (XKE / n0) ** (2.0 / 3.0)
    cosi = math.cos(math.radians(incl_deg))
    beta2 = 1.0 - ecc * ecc
    d = 1.5 * CK2 * (3.0 * cosi * cosi - 1.0) / (beta2 * math.sqrt(beta2))
    del1 = d / (a1 * a1)
    a0 = a1 * (1.0 - del1 * (1.0 / 3.0 + del1 * (1.0 + 134.0 * del1 / 81.0)))
    del0 = d / (a0 * a0)
    return a0 / (1.0 - del0), n0 / (1.0 + del0)


def perigee_km(mean_motion_rev_day, ecc, incl_deg):
    a, _ = brouwer(mean_motion_rev_day, ecc, incl_deg)
    return (a * (1.0 - ecc) - 1.0) * EARTH_RADIUS_KM


def period_min(mean_motion_rev_day, ecc, incl_deg):
    _, n = brouwer(mean_motion_rev_day, ecc, incl_deg)
    return 2.0 * math.pi / n


def mean_motion_for_perigee(perigee, ecc, incl_deg):
    """Mean motion (rev/day, rounded to the field's 8 decimals) whose perigee
    is `perigee` km; bisection, perigee falls as the mean motion grows."""
    lo, hi = 0.5, 17.5
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if perigee_km(mid, ecc, incl_deg) > perigee:
            lo = mid
        else:
            hi = mid
    return round(0.5 * (lo + hi), 8)


def random_tle(rng, **overrides):
    """A plausible near-earth or deep-space set drawn from rng (use a seeded
    random.Random for repeatable tests); keyword arguments fix fields."""
    f = TleFields(
        catalog=rng.randint(1, 99999),
        designator="%02d%03d%s" % (rng.randint(0, 99), rng.randint(1, 999), rng.choice("ABCDEF")),
        epoch_year=rng.randint(0, 99),
        epoch_day=round(rng.uniform(1.0, 365.0), 8),
        ndot=round(rng.uniform(-1e-4, 1e-4), 8),
        nddot=0.0,
        bstar=float("%.4e" % rng.uniform(-1e-3, 1e-3)),
        element_number=rng.randint(0, 9999),
        inclination=round(rng.uniform(0.0, 180.0), 4),
        node=round(rng.uniform(0.0, 359.9999), 4),
        eccentricity=round(rng.uniform(0.0, 0.2), 7),
        arg_perigee=round(rng.uniform(0.0, 359.9999), 4),
        mean_anomaly=round(rng.uniform(0.0, 359.9999), 4),
        mean_motion=round(rng.uniform(1.0, 16.0), 8),
        revolution=rng.randint(0, 99999),
    )
    f = dataclasses.replace(f, **overrides)
    if perigee_km(f.mean_motion, f.eccentricity, f.inclination) < 200.0:
        f = dataclasses.replace(f, eccentricity=0.001)
    return format_tle(f)


if __name__ == "__main__":
    rng = random.Random(1)
    for _ in range(3):
        print("\n".join(random_tle(rng)))
