#!/usr/bin/python3
"""Time and frame references, one mode per call:

  calendar  500 tick counts (seed 18) over years 1..9999, one line each:
            <ticks> <year> <month> <day> <hour> <minute> <second> <microsecond> <dd/mm/yyyy hh:mm:ss UTC>
            from Python's datetime (ticks are microseconds since 0001-01-01).
  gmst      300 tick counts (seed 18) over 1950..2100, one line each:
            <ticks> <angle in radians> from skyfield's theta_GMST1982 (the IAU
            1982 expression of its SGP4 frames) with UT1 = UTC, the day split
            into whole and fraction so that no precision is lost.
  sun       the sun from ephem for a table of dates, one line each:
            <ticks> <apparent geocentric ra> <dec> <distance in AU>
"""
import datetime
import random
import sys

TICKS_PER_DAY = 86400 * 10**6
BASE = datetime.datetime(1, 1, 1)


def ticks_of(dt):
    d = dt - BASE
    return (d.days * 86400 + d.seconds) * 10**6 + d.microseconds


def calendar():
    rng = random.Random(18)
    last = ticks_of(datetime.datetime(9999, 12, 31, 23, 59, 59, 999999))
    picks = [0, last, ticks_of(datetime.datetime(1970, 1, 1))]
    picks += [rng.randint(0, last) for _ in range(497)]
    for t in picks:
        dt = BASE + datetime.timedelta(microseconds=t)
        print(t, dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond,
              dt.strftime("%d/%m/") + "%04d" % dt.year + dt.strftime(" %H:%M:%S UTC"))


def gmst():
    from skyfield.sgp4lib import theta_GMST1982
    rng = random.Random(18)
    lo = ticks_of(datetime.datetime(1950, 1, 1))
    hi = ticks_of(datetime.datetime(2100, 1, 1))
    for _ in range(300):
        t = rng.randint(lo, hi)
        days, rest = divmod(t, TICKS_PER_DAY)
        # Julian date = days + 1721425.5 + rest / day
        theta, _ = theta_GMST1982(days + 1721425.5, rest / TICKS_PER_DAY)
        print(t, repr(theta))


def sun():
    import ephem
    dates = [(1950, 1, 1, 0), (1975, 6, 21, 6), (1999, 12, 31, 23), (2000, 3, 20, 7), (2006, 6, 25, 12),
             (2013, 9, 22, 20), (2020, 12, 21, 10), (2024, 2, 29, 18), (2026, 12, 14, 16), (2040, 7, 4, 3),
             (2070, 1, 3, 0), (2099, 10, 10, 10)]
    for y, m, d, h in dates:
        dt = datetime.datetime(y, m, d, h)
        s = ephem.Sun()
        s.compute(ephem.Date(dt))
        print(ticks_of(dt), repr(float(s.g_ra)), repr(float(s.g_dec)), repr(float(s.earth_distance)))


if __name__ == "__main__":
    {"calendar": calendar, "gmst": gmst, "sun": sun}[sys.argv[1]]()
