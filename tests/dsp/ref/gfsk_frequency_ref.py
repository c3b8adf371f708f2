#!/usr/bin/python3
"""Instantaneous frequency of a complex signal by numpy: the angle of
x[n] * conj(x[n-1]) scaled to Hz, and the magnitude of every sample.

usage: gfsk_frequency_ref.py <complex64 in> <float64 out> <rate>
out: [frequency of sample 1 .. n-1 in Hz] then [magnitude of sample 0 .. n-1]
"""
import sys

import numpy as np


def main():
    inp, out, rate = sys.argv[1:4]
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    f = np.angle(x[1:] * np.conj(x[:-1])) * float(rate) / (2 * np.pi)
    np.concatenate([f, np.abs(x)]).astype(np.float64).tofile(out)


if __name__ == "__main__":
    main()
