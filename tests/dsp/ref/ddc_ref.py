#!/usr/bin/python3
"""The down-converter's job done by scipy: mix the channel at `offset` Hz to
0 Hz, then resample_poly by up/down (its default Kaiser window).

usage: ddc_ref.py <complex64 in> <complex64 out> <rate> <offset> <up> <down>
"""
import sys

import numpy as np
from scipy import signal


def main():
    inp, out, rate, offset, up, down = sys.argv[1:7]
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    n = np.arange(len(x))
    mixed = x * np.exp(-2j * np.pi * float(offset) * n / float(rate))
    y = signal.resample_poly(mixed, int(up), int(down))
    y.astype(np.complex64).tofile(out)


if __name__ == "__main__":
    main()
