"""Reference for the overlap-save channelizer tests: one channel computed
directly from its definition with numpy/scipy, without overlap-save.

usage: os_channelizer_ref.py IN OUT RATE BANDWIDTH CENTRE FFTSIZE
IN holds complex64 wide-band samples; OUT receives the channel's complex64
output samples: the input convolved with the 4097-tap Kaiser low-pass moved
to the FFT bin at or below the centre, taken every g-th sample from the first
one with a full history (4096), mixed by exp(-j 2 pi centre t / rate) with t
the input sample index.
"""
import sys

import numpy as np
from scipy import signal

HALF = 2048


def main():
    src, dst = sys.argv[1], sys.argv[2]
    rate, bandwidth, centre = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    n_fft = int(sys.argv[6])
    x = np.fromfile(src, dtype=np.complex64).astype(np.complex128)

    g = 2
    while rate / g > bandwidth:
        g += 1
    out_rate = rate / g
    if out_rate / 2 + abs(centre) > rate / 2:
        centre = np.copysign((rate - out_rate) / 2, centre if centre != 0 else 1.0)
    bin_hz = rate / n_fft
    if abs(centre) < bin_hz:
        centre, k = 0.0, 0
    else:
        k = int(np.floor(np.float32(centre) / np.float32(bin_hz)))

    beta = (55.0 - 8.7) * 0.1102 * np.pi
    n = np.arange(-HALF, HALF + 1)
    window = np.i0(beta * np.sqrt(1.0 - (n / HALF) ** 2)) / np.i0(beta)
    edge = 1.0 / (2.0 * g)
    taps = 2.0 * edge * np.sinc(2.0 * edge * n) * window
    taps[HALF] = 2.0 * edge
    # Rotating the spectrum by k bins is modulating the taps by exp(j2pi k n/N).
    taps = taps * np.exp(2j * np.pi * k * np.arange(taps.size) / n_fft)

    y = signal.fftconvolve(x, taps)[: x.size]
    t = np.arange(2 * HALF, x.size, g)
    inc = np.fmod(-2.0 * np.pi * centre / rate, 2.0 * np.pi)
    out = y[t] * np.exp(1j * inc * t)
    out.astype(np.complex64).tofile(dst)


if __name__ == "__main__":
    main()
