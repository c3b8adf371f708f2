#!/usr/bin/python3
"""bench_gif_encode beside the peer GIF encoders on the same images:
Pillow's C encoder (optimize=False) and ImageMagick's convert re-encoding
Pillow's file. Prints MB/s (pixels, as the benchmark counts them), output
sizes and tavex's speed over Pillow's. tavex and Pillow are timed alike:
the best of three repetitions, each the mean wall time of a loop of half a
second. convert is a whole process (start and decoding included), best of
three, shown for scale only.
Run from the build folder: /usr/bin/python3 ../bench/gfx/gif_peer.py"""
import io
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BENCH = os.path.join(os.getcwd(), "bench", "gfx", "bench_gif_encode")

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


def main():
    convert = shutil.which("convert")
    benchlib.print_peers(benchlib.module_version("Pillow"),
                         benchlib.package_version("imagemagick-6.q16") + " (convert)")
    ours, _ = benchlib.run_benchmark(BENCH)
    for name, px in (("noise", noise()), ("smooth", smooth())):
        im = Image.frombytes("P", (SIDE, SIDE), px)
        im.putpalette(palette())

        def pil():
            buf = io.BytesIO()
            im.save(buf, "GIF", optimize=False)
            return buf.getvalue()

        mine = ours["BM_GifEncode_tavex_" + name]
        t_ours = benchlib.best_seconds(mine)
        print(f"tavex   {name:6s} {len(px) / t_ours / 1e6:8.1f} MB/s  {mine[0]['gif_bytes']:.0f} bytes")
        t = benchlib.best_loop(pil)
        print(f"pillow  {name:6s} {len(px) / t / 1e6:8.1f} MB/s  {len(pil())} bytes")
        print(f"speed tavex/pillow {name}: {t / t_ours:.2f}")
        if convert:
            with tempfile.TemporaryDirectory() as d:
                src, dst = os.path.join(d, "in.gif"), os.path.join(d, "out.gif")
                with open(src, "wb") as f:
                    f.write(pil())
                t, _ = benchlib.best_run(lambda: subprocess.run([convert, src, dst], check=True, timeout=120))
                print(f"convert {name:6s} {len(px) / t / 1e6:8.1f} MB/s  {os.path.getsize(dst)} bytes"
                      " (includes process start and decoding)")


if __name__ == "__main__":
    main()
