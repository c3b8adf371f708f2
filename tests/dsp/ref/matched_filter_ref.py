#!/usr/bin/python3
"""Correlation levels of a reference in an input, straight from the definition.

Usage: matched_filter_ref.py DIR
Reads DIR/input.c64, DIR/reference.c64 (complex64) and DIR/positions.i64;
writes DIR/levels.f64: 20 log10(|sum_n x[p+n] conj(r[n])| / sum_n |r[n]|^2) per position.
"""
import sys
import numpy as np

d = sys.argv[1]
x = np.fromfile(d + "/input.c64", dtype=np.complex64).astype(np.complex128)
r = np.fromfile(d + "/reference.c64", dtype=np.complex64).astype(np.complex128)
pos = np.fromfile(d + "/positions.i64", dtype=np.int64)
energy = np.sum(np.abs(r) ** 2)
# np.correlate(a, v, 'valid')[k] = sum_n a[n+k] conj(v[n])
c = np.correlate(x, r, mode="valid")
levels = 20.0 * np.log10(np.abs(c[pos]) / energy)
levels.astype(np.float64).tofile(d + "/levels.f64")
