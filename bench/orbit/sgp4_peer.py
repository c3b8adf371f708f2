#!/usr/bin/python3
"""python3-sgp4 against tavex on the same propagations.

Runs build/bench/orbit/bench_sgp4 (or --bench PATH), reads which verification
sets each tavex benchmark used, times python3-sgp4's Satrec.sgp4_tsince on
those sets at 0 to 1440 min in 5-min steps (same order: sets in file order,
minutes ascending), and prints ns per propagation for both and the ratio.
Both sides are the best of --repeat repetitions, each the mean time of a
loop over the propagations.

Usage (from the build folder): /usr/bin/python3 ../bench/orbit/sgp4_peer.py [--bench PATH] [--repeat N]
"""
import argparse
import os
import sys
import time

import sgp4
import sgp4.api
from sgp4.api import Satrec, WGS72

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

MINUTES = [float(m) for m in range(0, 1441, 5)]


def verification_sets():
    path = os.path.join(os.path.dirname(sgp4.__file__), "SGP4-VER.TLE")
    lines = [l.rstrip("\r\n")[:69] for l in open(path) if l[:2] in ("1 ", "2 ")]
    return [(lines[i], lines[i + 1]) for i in range(0, len(lines), 2)]


def time_peer(pairs, repeat):
    """(ns per propagation, propagations python3-sgp4 reports as failed)."""
    sats = [Satrec.twoline2rv(l1, l2, WGS72) for l1, l2 in pairs]
    failed = sum(1 for s in sats for m in MINUTES if s.sgp4_tsince(m)[0] != 0)
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        for s in sats:
            for m in MINUTES:
                s.sgp4_tsince(m)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best * 1e9 / (len(sats) * len(MINUTES)), failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="bench/orbit/bench_sgp4")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    benchlib.print_peers(benchlib.module_version("sgp4") + (" (compiled)" if sgp4.api.accelerated else
                                                             " (pure Python)"))
    runs, _ = benchlib.run_benchmark(args.bench, ["--benchmark_min_time=0.5"], args.repeat)
    sets = verification_sets()
    print("%-20s %6s %14s %14s %18s" % ("benchmark", "sets", "tavex ns", "python ns", "speed tavex/python"))
    for name, entries in runs.items():
        used = [int(v) for v in entries[0]["label"].split()[2:]]
        ours = benchlib.best_seconds(entries) * 1e9
        peer, failed = time_peer([sets[i] for i in used], args.repeat)
        print("%-20s %6d %14.1f %14.1f %17.0fx" % (name, len(used), ours, peer, peer / ours))
        if failed:
            print("  (python3-sgp4 reports %d of these propagations as failed)" % failed)


if __name__ == "__main__":
    sys.exit(main())
