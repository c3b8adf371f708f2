#!/usr/bin/python3
"""Peer GIF encoders on the images of bench_gif_encode: Pillow's C encoder
(optimize=False) and ImageMagick's convert re-encoding Pillow's file.
Prints MB/s (pixels, as the benchmark counts them) and output sizes.
Run from the build folder: /usr/bin/python3 ../bench/gfx/gif_peer.py"""
import io
import os
import shutil
import subprocess
import tempfile
import time

from PIL import Image

SIDE = 1024


def rng(seed):
    s = seed
    while True:
        s = (s * 1103515245 + 12345) & 0xFFFFFFFF
        yield (s >> 16) & 0x7FFF


def noise():
    r = rng(1)
    return bytes(next(r) & 0xFF for _ in range(SIDE * SIDE))


def smooth():
    r = rng(7)
    out = bytearray(SIDE * SIDE)
    i = 0
    for _ in range(SIDE):
        for x in range(SIDE):
            floor = 200 if 60 <= x % 128 < 64 else 60
            out[i] = floor + next(r) % 8
            i += 1
    return bytes(out)


def palette():
    p = []
    for i in range(256):
        p += [i, 255 - i, (i * 3) & 0xFF]
    return p


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        res = f()
        times.append(time.perf_counter() - t)
    return min(times), res


def main():
    for name, px in (("noise", noise()), ("smooth", smooth())):
        im = Image.frombytes("P", (SIDE, SIDE), px)
        im.putpalette(palette())

        def pil():
            buf = io.BytesIO()
            im.save(buf, "GIF", optimize=False)
            return buf.getvalue()

        t, data = best(pil)
        print(f"pillow  {name:6s} {len(px) / t / 1e6:8.1f} MB/s  {len(data)} bytes")
        convert = shutil.which("convert")
        if convert:
            with tempfile.TemporaryDirectory() as d:
                src, dst = os.path.join(d, "in.gif"), os.path.join(d, "out.gif")
                with open(src, "wb") as f:
                    f.write(data)
                t, _ = best(lambda: subprocess.run([convert, src, dst], check=True, timeout=120), 3)
                print(f"convert {name:6s} {len(px) / t / 1e6:8.1f} MB/s  {os.path.getsize(dst)} bytes"
                      " (includes process start and decoding)")


if __name__ == "__main__":
    main()
