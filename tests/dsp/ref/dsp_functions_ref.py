#!/usr/bin/python3
"""numpy re-implementations of the stateless block functions.

usage: dsp_functions_ref.py <mode> <complex64 input> <output> [args]
  tone <freq> <count> <rate> <amp> <phase_deg> : complex64 tone (input unused)
  shift <freq> <rate>   : input mixed by the recursive oscillator (float32
                          steps, amplitude factor 1.95 - |p|^2), complex64
  square | quadric      : x^2, x^4 in float32 steps, complex64
  fmdemod               : arg(x[i-1] conj(x[i])) / (2 pi), x[-1] = 1, float32
  rms <window>          : 20 log10(rms) per full window, -160 for 0, float32
  powerfft <size> <start> <overlap> : exact-Blackman power spectra in dB of
                          |X| / size, negative frequencies first, float32
  lowpass <taps> <edge> <beta> <rate> : gain [dB] of scipy's Kaiser window
                          low-pass design at the frequencies of the input's
                          real parts, float32
"""
import sys

import numpy as np

f32 = np.float32


def oscillate(x, theta):
    out = np.empty_like(x)
    qr, qi, pr, pi_ = f32(1), f32(0), f32(1), f32(0)
    cr, ci = f32(np.cos(f32(theta))), f32(np.sin(f32(theta)))
    re, im = x.real.astype(f32), x.imag.astype(f32)
    for n in range(len(x)):
        out[n] = complex(re[n] * qr - im[n] * qi, re[n] * qi + im[n] * qr)
        g = f32(1.95) - (pr * pr + pi_ * pi_)
        qr, qi = pr * cr - pi_ * ci, pr * ci + pi_ * cr
        pr, pi_ = qr * g, qi * g
    return out


def blackman(n):
    i = np.arange(n)
    return (0.4265907136715391 - 0.4965606190885641 * np.cos(2 * np.pi * i / n)
            + 0.07684866723989682 * np.cos(4 * np.pi * i / n))


def main():
    mode, inp, outp = sys.argv[1], sys.argv[2], sys.argv[3]
    a = sys.argv[4:]
    x = np.fromfile(inp, dtype=np.complex64)
    re, im = x.real.astype(f32), x.imag.astype(f32)
    if mode == "tone":
        freq, count, rate, amp, phase = f32(a[0]), int(a[1]), float(a[2]), f32(a[3]), float(a[4])
        i = np.arange(count)
        w = 2 * np.pi * float(freq) / rate
        y = (float(amp) * np.exp(1j * (w * i + phase * np.pi / 180))).astype(np.complex64)
    elif mode == "shift":
        theta = f32(2 * np.pi * float(f32(a[0])) / float(a[1]))
        y = oscillate(x, theta).astype(np.complex64)
    elif mode == "square":
        y = (re * re - im * im) + 1j * (f32(2) * re * im)
        y = y.astype(np.complex64)
    elif mode == "quadric":
        s, t = re * re - im * im, f32(2) * re * im
        y = ((s * s - t * t) + 1j * (f32(2) * s * t)).astype(np.complex64)
    elif mode == "fmdemod":
        prev = np.concatenate([[1 + 0j], x[:-1].astype(np.complex128)])
        y = (np.angle(prev * np.conj(x.astype(np.complex128))) / (2 * np.pi)).astype(f32)
    elif mode == "rms":
        w = int(a[0])
        n = len(x) // w
        p = (np.abs(x[:n * w].astype(np.complex128)) ** 2).reshape(n, w).sum(axis=1)
        with np.errstate(divide="ignore"):
            y = np.where(p > 0, 20 * np.log10(np.sqrt(p / w)), -160.0).astype(f32)
    elif mode == "powerfft":
        size, start, overlap = int(a[0]), int(a[1]), int(a[2])
        hop = size - overlap
        w = blackman(size)
        rows = []
        s = start
        while s + size < len(x):
            v = np.abs(np.fft.fft(x[s:s + size].astype(np.complex128) * w)) / size
            v = np.concatenate([v[size // 2:], v[:size // 2]])
            with np.errstate(divide="ignore"):
                rows.append(np.where(v > 0, 20 * np.log10(v), -160.0))
            s += hop
        y = (np.concatenate(rows) if rows else np.zeros(0)).astype(f32)
    elif mode == "lowpass":
        from scipy import signal
        taps, edge, beta, rate = int(a[0]), float(a[1]), float(a[2]), float(a[3])
        h = signal.firwin(taps, edge, window=("kaiser", beta), fs=rate)
        _, resp = signal.freqz(h, worN=re.astype(np.float64), fs=rate)
        y = (20 * np.log10(np.abs(resp) + 1e-300)).astype(f32)
    else:
        sys.exit("unknown mode " + mode)
    y.tofile(outp)


if __name__ == "__main__":
    main()
