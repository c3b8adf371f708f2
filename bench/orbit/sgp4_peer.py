#!/usr/bin/python3
"""python3-sgp4 against tavex on the same propagations.

Runs build/bench/orbit/bench_sgp4 (or --bench PATH), reads which verification
sets each tavex benchmark used, times python3-sgp4's Satrec.sgp4_tsince on
those sets at 0 to 1440 min in 5-min steps (same order: sets in file order,
minutes ascending), and prints ns per propagation for both and the ratio.

Usage (from the build folder): /usr/bin/python3 ../bench/orbit/sgp4_peer.py [--bench PATH] [--repeat N]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import sgp4
from sgp4.api import Satrec, WGS72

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

    out = subprocess.run([args.bench, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    sets = verification_sets()
    print("%-20s %6s %14s %14s %8s" % ("benchmark", "sets", "tavex ns", "python ns", "ratio"))
    for b in json.loads(out)["benchmarks"]:
        used = [int(v) for v in b["label"].split()[2:]]
        ours = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        peer, failed = time_peer([sets[i] for i in used], args.repeat)
        print("%-20s %6d %14.1f %14.1f %7.0fx" % (b["name"], len(used), ours, peer, peer / ours))
        if failed:
            print("  (python3-sgp4 reports %d of these propagations as failed)" % failed)


if __name__ == "__main__":
    sys.exit(main())
