#!/usr/bin/python3
"""Power spectra side by side, in spectra per second. Run from the build
folder:

    /usr/bin/python3 ../bench/dsp/power_spectra.py

For N = 1024 and 4096 and 10^4 to 10^7 samples: DSP.powerFFT's computation
and JFFTAccumulator (16 spectra per result) from bench_power_spectra,
against numpy doing the same work on the same number of samples (reshape,
window, fft, abs, log; and the mean over 16 spectra for the accumulator).
Then the cost per sample of each from 10^4 to 10^7 samples: "flat" when
the largest is within twice the smallest. Both sides are the best of three
repetitions, each the mean of a loop of half a second or more.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BENCH = os.path.join(os.getcwd(), "bench", "dsp", "bench_power_spectra")
SIZES = [10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7]
ACCUMULATE = 16


def native():
    """Best wall time of each run of bench_power_spectra, in seconds."""
    runs, _ = benchlib.run_benchmark(BENCH)
    out = {}
    for run_name, entries in runs.items():
        name, n, samples = run_name.split("/")
        out[(name.replace("BM_", "").replace("_tavex", ""), int(n), int(samples))] = benchlib.best_seconds(entries)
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
    """The spectra of f(*args) and its best time in seconds."""
    return f(*args)[1], benchlib.best_loop(lambda: f(*args))


def main():
    benchlib.print_peers(benchlib.module_version("numpy"))
    ours = native()
    rng = np.random.default_rng(1)
    print("%-16s %5s %9s %14s %14s %18s" % ("what", "N", "samples", "tavex spec/s", "numpy spec/s",
                                          "speed tavex/numpy"))
    per_sample = {}
    for what, f in (("PowerFFT", numpy_power), ("FFTAccumulator", numpy_accumulate)):
        for n in (1024, 4096):
            w = blackman(n)
            for samples in SIZES:
                x = (rng.normal(size=samples) + 1j * rng.normal(size=samples)).astype(np.complex64)
                spectra, t = timed(f, x, n, w)
                theirs = spectra / t
                mine = spectra / ours[(what, n, samples)]
                print("%-16s %5d %9d %14.0f %14.0f %18.2f" % (what, n, samples, mine, theirs, mine / theirs))
                per_sample.setdefault((what, n), []).append(1e9 / (mine * n))
    print()
    for (what, n), costs in per_sample.items():
        spread = max(costs) / min(costs)
        print("%-16s N=%-5d ns/sample %s  %s" % (what, n, " ".join("%.2f" % c for c in costs),
                                                 "flat" if spread <= 2 else "NOT flat (x%.1f)" % spread))


if __name__ == "__main__":
    main()
