#!/usr/bin/python3
"""numpy references for the averaged-spectrum blocks.

usage: fft_accumulator_ref.py <mode> <complex64 input> <float32 output> <N> <frames>
  accum    : mean over `frames` transforms of |FFT(w x)| / N, in dB, fftshifted
             (bin (k + N//2) % N at position k); -160 where the mean is 0.
             One spectrum per `frames` whole runs of N samples, concatenated.
  detector : per chunk of N x frames samples (the last may be short), the
             sum over its runs (a short last run zero-padded) of |FFT(w x)|,
             negative frequencies first, then 20 log10(sum / (N frames) + 1e-12);
             one spectrum per chunk, concatenated.
w is the exact Blackman window over the period N.
"""
import sys

import numpy as np


def blackman(n):
    i = np.arange(n)
    return (0.4265907136715391 - 0.4965606190885641 * np.cos(2 * np.pi * i / n)
            + 0.07684866723989682 * np.cos(4 * np.pi * i / n))


def accum(x, n, frames):
    w = blackman(n)
    runs = len(x) // n
    out = []
    for r0 in range(0, runs - frames + 1, frames):
        mags = [np.abs(np.fft.fft(x[(r0 + j) * n:(r0 + j + 1) * n] * w)) / n for j in range(frames)]
        mean = np.mean(mags, axis=0)
        order = (np.arange(n) + n // 2) % n
        m = mean[order]
        with np.errstate(divide="ignore"):
            out.append(np.where(m > 0, 20 * np.log10(m), -160.0))
    return np.concatenate(out) if out else np.zeros(0)


def detector(x, n, frames):
    w = blackman(n)
    s = np.zeros(n)
    taken = 0
    pos = 0
    while taken < frames and pos < len(x):
        run = np.zeros(n, dtype=np.complex128)
        seg = x[pos:pos + n]
        run[:len(seg)] = seg
        s += np.abs(np.fft.fft(run * w))
        taken += 1
        pos += n
    half = n // 2
    centred = np.concatenate([s[half:], s[:half]])
    return 20 * np.log10(centred / (n * frames) + 1e-12)


def main():
    mode, inp, outp, n, frames = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    if mode == "accum":
        y = accum(x, n, frames)
    else:
        chunk = n * frames
        y = np.concatenate([detector(x[c:c + chunk], n, frames) for c in range(0, len(x), chunk)])
    y.astype(np.float32).tofile(outp)


if __name__ == "__main__":
    main()
