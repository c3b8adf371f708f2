#!/usr/bin/python3
"""Pillow saving the rows of bench_gif_file (8192 x 8, a noise floor with
peaks) as a GIF file, as that benchmark's peer. Prints MB/s of pixels.
Run from the build folder: /usr/bin/python3 ../bench/gfx/gif_file_peer.py"""
import os
import tempfile
import time

from PIL import Image

W, H = 8192, 8


def rows():
    s = 1
    out = bytearray(W * H)
    for i in range(W * H):
        s = (s * 1103515245 + 12345) & 0xFFFFFFFF
        v = (s >> 16) & 0x7FFF
        out[i] = 255 if (i % W) % 512 < 3 else 40 + v % 8
    return bytes(out)


def main():
    im = Image.frombytes("P", (W, H), rows())
    im.putpalette(list(range(256)) * 3)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "wf.gif")
        best = None
        for _ in range(200):
            t = time.perf_counter()
            im.save(path, "GIF", optimize=False)
            t = time.perf_counter() - t
            best = t if best is None else min(best, t)
        print("pillow gif file %8.1f MB/s  %d bytes" % (W * H / best / 1e6, os.path.getsize(path)))


if __name__ == "__main__":
    main()
