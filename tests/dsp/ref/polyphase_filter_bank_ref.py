"""Reference for the polyphase filter bank tests, computed as M separate
band-pass filters with numpy/scipy (no polyphase split, no FFT).

usage: polyphase_filter_bank_ref.py IN OUT M P
IN holds F*M complex64 samples; OUT receives F*M complex64 values: for each
frame n (M new samples) the M channel outputs, channel k meaning the band
around +k/M of the input rate.
"""
import sys

import numpy as np
from scipy import signal


def main():
    src, dst, m, p = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    x = np.fromfile(src, dtype=np.complex64).astype(np.complex128)
    frames = x.size // m
    length = m * p
    # Exact Blackman (periodic) times a sinc of cutoff 1/(2M), gain 1/M.
    w = signal.get_window(("general_cosine", [0.4265907136715391, 0.4965606190885641, 0.07684866723989682]),
                          length, fftbins=True)
    j = np.arange(length) - length // 2
    h = w * np.sinc(j / m) / m
    q = m - m // 2
    # Frame n sees the samples (n-P+1)M ... (n+1)M-1 (zeros before the start);
    # channel k weighs sample u of that window by h[u] exp(-j2pi (u-q) k / M).
    u = np.arange(length)
    k = np.arange(m)
    weights = h[None, :] * np.exp(-2j * np.pi * np.outer(k, u - q) / m)
    padded = np.concatenate([np.zeros(length - m, dtype=np.complex128), x[: frames * m]])
    windows = np.lib.stride_tricks.sliding_window_view(padded, length)[::m][:frames]
    out = windows @ weights.T
    out.astype(np.complex64).tofile(dst)


if __name__ == "__main__":
    main()
