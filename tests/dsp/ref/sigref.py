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


def dc_blocked(x, length, long_form):
    """The delayed input minus the cascade of boxcars."""
    length, stages = int(length), (4 if int(long_form) else 2)
    return delayed(x, (stages // 2) * (length - 1)) - boxcar_cascade(x, length, stages)


def cmd_dcblock(inp, out, length, long_form):
    """float32 in -> float64 DC-blocked output."""
    x = np.fromfile(inp, dtype=np.float32).astype(np.float64)
    dc_blocked(x, length, long_form).astype(np.float64).tofile(out)


def cmd_dcblock_cpx(inp, out, length, long_form):
    """complex64 in -> complex128 DC-blocked output."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    dc_blocked(x, length, long_form).astype(np.complex128).tofile(out)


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


def halfband_taps(taps, even_taps):
    """Full symmetric half-band from its even taps before the centre."""
    h = np.zeros(taps)
    for i, v in enumerate(even_taps):
        h[2 * i] = v
        h[taps - 1 - 2 * i] = v
    h[(taps - 1) // 2] = 0.5
    return h


def stage_taps(taps, coeffs):
    return np.array([1.0, 3.0, 3.0, 1.0]) / 8.0 if taps == 4 else halfband_taps(taps, coeffs)


def cmd_decimate(inp, out, taps, *coeffs):
    """complex64 in -> complex128: FIR then keep every second sample. The
    CIC (taps 4) keeps odd-indexed outputs, the half-bands even ones."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    taps = int(taps)
    h = stage_taps(taps, [float(c) for c in coeffs])
    y = signal.lfilter(h, [1.0], x)
    (y[1::2] if taps == 4 else y[0::2]).astype(np.complex128).tofile(out)


def cmd_downconvert(inp, out, rate, freq, *stages):
    """complex64 in -> complex128: NCO at `freq` Hz (settled amplitude
    sqrt(0.95), phase step as float32 rotation), then the stage cascade;
    stages are 'taps:c0,c1,...'."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    inc = np.float32(2.0 * np.pi * float(freq) / float(rate))
    step = np.angle(complex(np.cos(inc, dtype=np.float32), np.sin(inc, dtype=np.float32)))
    n = np.arange(len(x))
    # The first product uses the phasor after one step.
    y = x * np.sqrt(0.95) * np.exp(1j * step * (n + 1))
    for st in stages:
        taps, _, cs = st.partition(":")
        taps = int(taps)
        h = stage_taps(taps, [float(c) for c in cs.split(",")] if cs else [])
        y = signal.lfilter(h, [1.0], y)
        y = y[1::2] if taps == 4 else y[0::2]
    y.astype(np.complex128).tofile(out)


def cmd_bandpass(inp, out, low, high, offset, rate):
    """complex64 in -> complex128: 2049-tap Blackman-Nuttall windowed-sinc
    band-pass (edges low+offset .. high+offset Hz at `rate`), by lfilter."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    fs = np.float32(rate)
    f_low = np.float32(low) + np.float32(offset)
    f_high = np.float32(high) + np.float32(offset)
    half_bw = np.float32((f_high / fs - f_low / fs) * np.float32(0.5))
    centre = np.float32((f_low / fs + f_high / fs) * np.float32(2 * np.pi) * np.float32(0.5))
    w = signal.windows.nuttall(2049)
    t = np.arange(2049) - 1024
    safe_t = np.where(t == 0, 1, t)
    h = np.where(t == 0, 2.0 * half_bw, w * np.sin(2 * np.pi * t * half_bw) / (np.pi * safe_t))
    h = h * np.exp(1j * t * float(centre))
    signal.lfilter(h, [1.0], x).astype(np.complex128).tofile(out)


_BH_WINDOW = None


def resample_kernel(d):
    """Interpolation weight at distance d (inputs) behind the read position,
    on the 10000-point grid: a Blackman-Harris windowed sinc over 48 inputs."""
    global _BH_WINDOW
    if _BH_WINDOW is None:
        _BH_WINDOW = signal.windows.blackmanharris(480001)
    i = np.floor(d * 10000.0)
    w = _BH_WINDOW[i.astype(int)]
    xx = (i - 240000.5) * np.pi / 10000.0
    return np.where(i == 240000, 1.0, np.sin(xx) * w / xx)


def cmd_fracresample(inp, out, step, n_out):
    """complex64 in -> complex128: output m interpolated at read position
    m*step from the inputs behind 48 leading zeros."""
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    hist = np.concatenate([np.zeros(48, dtype=np.complex128), x])
    step = float(np.float32(step))
    p = np.arange(int(n_out))[:, None] * step
    j = np.floor(p).astype(int) + np.arange(1, 49)[None, :]
    y = np.sum(resample_kernel(j - p) * hist[j], axis=1)
    y.tofile(out)


def main():
    command, inp, out, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    globals()["cmd_" + command](inp, out, *args)


if __name__ == "__main__":
    main()
