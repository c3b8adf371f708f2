#!/usr/bin/python3
"""Power spectra side by side, in spectra per second. Run from the build
folder:

    /usr/bin/python3 ../bench/dsp/power_spectra.py

For N = 1024 and 4096 and 10^4 to 10^7 samples: DSP.powerFFT's computation
and JFFTAccumulator (16 spectra per result) from bench_power_spectra,
against numpy doing the same work on the same number of samples (reshape,
window, fft, abs, log; and the mean over 16 spectra for the accumulator).
Then the cost per sample of each from 10^4 to 10^7 samples: "flat" when
the largest is within twice the smallest.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

BENCH = os.path.join(os.getcwd(), "bench", "dsp", "bench_power_spectra")
SIZES = [10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7]
ACCUMULATE = 16


def native():
    run = subprocess.run([BENCH, "--benchmark_format=json"], capture_output=True, text=True, timeout=1800)
    if run.returncode != 0:
        sys.exit(run.stderr)
    out = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        name, n, samples = b["name"].split("/")
        out[(name.replace("BM_", "").replace("_tavex", ""), int(n), int(samples))] = b["spectra_per_second"]
    return out


def blackman(n):
    i = np.arange(n)
    return (0.4265907136715391 - 0.4965606190885641 * np.cos(2 * np.pi * i / n)
            + 0.07684866723989682 * np.cos(4 * np.pi * i / n)).astype(np.float32)


def numpy_power(x, n, w):
    j = (len(x) - 1) // n  # windows ending before the last sample
    s = np.abs(np.fft.fft(x[:j * n].reshape(j, n) * w, axis=1)) / n
    return np.fft.fftshift(20 * np.log10(s + 1e-30), axes=1), j


def numpy_accumulate(x, n, w):
    j = len(x) // n  # every whole frame is transformed, as the accumulator does
    s = np.abs(np.fft.fft(x[:j * n].reshape(j, n) * w, axis=1)) / n
    k = j // ACCUMULATE * ACCUMULATE
    m = s[:k].reshape(k // ACCUMULATE, ACCUMULATE, n).mean(axis=1)
    return np.fft.fftshift(20 * np.log10(m + 1e-30), axes=1), j


def timed(f, *args):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        _, spectra = f(*args)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return spectra / best


def main():
    ours = native()
    rng = np.random.default_rng(1)
    print("%-16s %5s %9s %14s %14s %7s" % ("what", "N", "samples", "tavex spec/s", "numpy spec/s", "ratio"))
    per_sample = {}
    for what, f in (("PowerFFT", numpy_power), ("FFTAccumulator", numpy_accumulate)):
        for n in (1024, 4096):
            w = blackman(n)
            for samples in SIZES:
                x = (rng.normal(size=samples) + 1j * rng.normal(size=samples)).astype(np.complex64)
                theirs = timed(f, x, n, w)
                mine = ours[(what, n, samples)]
                print("%-16s %5d %9d %14.0f %14.0f %7.2f" % (what, n, samples, mine, theirs, mine / theirs))
                per_sample.setdefault((what, n), []).append(1e9 / (mine * n))
    print()
    for (what, n), costs in per_sample.items():
        spread = max(costs) / min(costs)
        print("%-16s N=%-5d ns/sample %s  %s" % (what, n, " ".join("%.2f" % c for c in costs),
                                                 "flat" if spread <= 2 else "NOT flat (x%.1f)" % spread))


if __name__ == "__main__":
    main()
