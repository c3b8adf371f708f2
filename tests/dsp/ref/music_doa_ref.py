#!/usr/bin/python3
"""Two-element MUSIC pseudo-spectrum with numpy's Hermitian eigen solver.

Usage: music_doa_ref.py DIR SPACING
Reads DIR/ch0.c64 and DIR/ch1.c64 (complex64); writes DIR/spectrum.f64: 180
values in dB relative to the peak for -90..89 degrees, where a signal with
ch1 = ch0 exp(j 2 pi spacing sin(theta)) peaks at theta.
"""
import sys
import numpy as np

d = sys.argv[1]
spacing = float(sys.argv[2])
ch0 = np.fromfile(d + "/ch0.c64", dtype=np.complex64).astype(np.complex128)
ch1 = np.fromfile(d + "/ch1.c64", dtype=np.complex64).astype(np.complex128)
x = np.vstack([ch0 / np.max(np.abs(ch0)), ch1 / np.max(np.abs(ch1))])
R = x @ x.conj().T
w, v = np.linalg.eigh(R)          # ascending eigenvalues
noise = v[:, 0]
theta = np.deg2rad(np.arange(-90, 90))
steer = np.vstack([np.ones_like(theta), np.exp(2j * np.pi * spacing * np.sin(theta))])
p = 1.0 / np.abs(noise.conj() @ steer) ** 2
(10.0 * np.log10(p / p.max())).astype(np.float64).tofile(d + "/spectrum.f64")
