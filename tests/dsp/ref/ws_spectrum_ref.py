#!/usr/bin/python3
"""numpy model of a websocket spectrum message, and a check of its wire form.

usage: ws_spectrum_ref.py <complex64 rows> <float64 output> <message file> <n>
The rows are whole runs of n samples (at most 4 are averaged). The message is
the serialised bytes: header, NUL, payload, NUL. Exits 1 when a key order or
the envelope is wrong. Writes the model levels (n values: the mean over rows
of 20 log10(|FFT(w x)| / n), -160 for a zero bin, bin (k + n//2) % n at
position k, w the periodic exact Blackman window), then the n "spectrum"
values of the message, then its minvalue and maxvalue.
"""
import json
import sys

import numpy as np


def model(x, n):
    rows = min(len(x) // n, 4)
    i = np.arange(n)
    w = (0.4265907136715391 - 0.4965606190885641 * np.cos(2 * np.pi * i / n)
         + 0.07684866723989682 * np.cos(4 * np.pi * i / n))
    order = (i + n // 2) % n
    acc = np.zeros(n)
    for r in range(rows):
        m = np.abs(np.fft.fft(x[r * n:(r + 1) * n] * w))[order] / n
        with np.errstate(divide="ignore"):
            acc += np.where(m > 0, 20 * np.log10(m), -160.0)
    return acc / rows


def main():
    inp, outp, msgp, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    x = np.fromfile(inp, dtype=np.complex64).astype(np.complex128)
    msg = open(msgp, "rb").read()
    head, rest = msg.split(b"\0", 1)
    h = json.loads(head, object_pairs_hook=list)
    if [k for k, _ in h] != ["data_type", "user_type", "length"] or dict(h)["length"] != len(rest) - 1:
        sys.exit("bad header %r" % head)
    if rest[-1:] != b"\0":
        sys.exit("no terminator")
    body = json.loads(rest[:-1], object_pairs_hook=list)
    keys = [k for k, _ in body]
    if keys != ["data_type", "fft_size", "sample_rate", "freq_min", "freq_max", "minvalue", "maxvalue", "spectrum"]:
        sys.exit("bad keys %r" % keys)
    d = dict(body)
    if len(d["spectrum"]) != n or d["fft_size"] != n:
        sys.exit("bad size")
    out = np.concatenate([model(x, n), np.array(d["spectrum"], dtype=float), [d["minvalue"], d["maxvalue"]]])
    out.astype("<f8").tofile(outp)


if __name__ == "__main__":
    main()
