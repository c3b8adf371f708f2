#!/usr/bin/python3
"""Reference computations for the DSP block tests, with numpy/scipy.

usage: sigref.py <command> <input file> <output file> [args...]
Inputs and outputs are raw little-endian arrays (float32, complex64 or
float64, as each command says).
"""
import sys

import numpy as np
from scipy import signal, stats


def boxcar_cascade(x, length, stages):
    h = np.ones(length) / length
    y = x.astype(np.float64) if not np.iscomplexobj(x) else x.astype(np.complex128)
    for _ in range(stages):
        y = signal.lfilter(h, [1.0], y)
    return y


def delayed(x, d):
    x = np.asarray(x)
    return np.concatenate([np.zeros(d, dtype=x.dtype), x[:len(x) - d]]) if d else x


def cmd_movavg(inp, out, length):
    """float32 in -> float64 mean of the last `length` inputs."""
    x = np.fromfile(inp, dtype=np.float32)
    boxcar_cascade(x, int(length), 1).astype(np.float64).tofile(out)


def cmd_dcblock(inp, out, length, long_form):
    """float32 in -> float64 DC-blocked output (delayed input minus boxcars)."""
    x = np.fromfile(inp, dtype=np.float32).astype(np.float64)
    length, stages = int(length), (4 if int(long_form) else 2)
    y = boxcar_cascade(x, length, stages)
    d = delayed(x, (stages // 2) * (length - 1))
    (d - y).astype(np.float64).tofile(out)


def cmd_dcblock_cpx(inp, out, length, long_form):
    """complex64 in -> complex128 DC-blocked output."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    length, stages = int(length), (4 if int(long_form) else 2)
    y = boxcar_cascade(x, length, stages)
    d = delayed(x, (stages // 2) * (length - 1))
    (d - y).astype(np.complex128).tofile(out)


def cmd_noisetest(inp, out):
    """complex64 in -> float64 [percentage off the Rayleigh law, RMS dB, D]."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    n = len(x)
    mag = np.sort(np.abs(x))
    power = np.mean(np.abs(x) ** 2)
    # Rayleigh with mean square `power`: scale sigma = sqrt(power / 2).
    cdf = stats.rayleigh.cdf(mag, scale=np.sqrt(power / 2.0))
    d = np.sqrt(np.log(100.0) / 2.0) * np.sqrt(1.0 / (2.0 * n))
    ecdf = np.arange(1, n + 1) / n
    count = np.count_nonzero(np.abs(ecdf - cdf) > d)
    # Samples within a rounding step of the critical distance may go either way.
    close = np.count_nonzero(np.abs(np.abs(ecdf - cdf) - d) < 1e-5)
    rms = 10.0 * np.log10(power)
    np.array([count * 100.0 / n, rms, d, close * 100.0 / n], dtype=np.float64).tofile(out)


def cmd_fft(inp, out, sign):
    """complex64 in -> complex128 unnormalised DFT (sign -1 forward, +1 backward)."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    y = np.fft.fft(x) if int(sign) < 0 else np.fft.ifft(x) * len(x)
    y.astype(np.complex128).tofile(out)


def main():
    command, inp, out, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    globals()["cmd_" + command](inp, out, *args)


if __name__ == "__main__":
    main()
