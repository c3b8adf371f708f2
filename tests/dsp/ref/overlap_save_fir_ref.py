"""Reference for the overlap-save FIR tests, written straight from the
filter's definition with numpy/scipy (no overlap-save, no shared code).

usage: overlap_save_fir_ref.py IN OUT design CUTOFF FFTSIZE
           -> OUT: float64 taps of the Kaiser low-pass
       overlap_save_fir_ref.py IN OUT lowpass CUTOFF FFTSIZE
           -> OUT: complex64 response of the low-pass to IN (complex64),
              from the first sample with a full history on
       overlap_save_fir_ref.py IN OUT taps TAPSFILE
           -> the same for complex128 taps read from TAPSFILE
"""
import sys

import numpy as np
from scipy import signal


def kaiser_lowpass(cutoff, fft_size):
    half = fft_size // 8
    beta = (55.0 - 8.7) * 0.1102 * np.pi
    k = np.arange(-half, half + 1)
    window = np.i0(beta * np.sqrt(1.0 - (k / half) ** 2)) / np.i0(beta)
    edge = cutoff / 2.0
    # 2*edge*sinc(2*edge*k) is the ideal low-pass; the centre tap is not windowed.
    taps = 2.0 * edge * np.sinc(2.0 * edge * k) * window
    taps[half] = 2.0 * edge
    return taps


def filtered(x, taps):
    y = signal.lfilter(taps.astype(np.complex128), [1.0], x.astype(np.complex128))
    return y[len(taps) - 1:].astype(np.complex64)


def main():
    src, dst, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "design":
        kaiser_lowpass(float(sys.argv[4]), int(sys.argv[5])).astype(np.float64).tofile(dst)
        return
    x = np.fromfile(src, dtype=np.complex64)
    if mode == "lowpass":
        taps = kaiser_lowpass(float(sys.argv[4]), int(sys.argv[5]))
    elif mode == "taps":
        taps = np.fromfile(sys.argv[4], dtype=np.complex128)
    else:
        raise SystemExit("unknown mode " + mode)
    filtered(x, taps).tofile(dst)


if __name__ == "__main__":
    main()
