#!/usr/bin/python3
"""bench_gif_file beside Pillow saving the same rows (8192 x 8, a noise
floor with peaks) as a GIF file. Prints MB/s of pixels for both and tavex's
speed over Pillow's; both are the best of three repetitions, each the mean
wall time of a loop of half a second.
Run from the build folder: /usr/bin/python3 ../bench/gfx/gif_file_peer.py"""
import os
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BENCH = os.path.join(os.getcwd(), "bench", "gfx", "bench_gif_file")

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
    benchlib.print_peers(benchlib.module_version("Pillow"))
    ours, _ = benchlib.run_benchmark(BENCH)
    t_ours = benchlib.best_seconds(ours["BM_GifFile_tavex/real_time"])
    im = Image.frombytes("P", (W, H), rows())
    im.putpalette(list(range(256)) * 3)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "wf.gif")
        t = benchlib.best_loop(lambda: im.save(path, "GIF", optimize=False))
        print("tavex  gif file %8.1f MB/s" % (W * H / t_ours / 1e6))
        print("pillow gif file %8.1f MB/s  %d bytes" % (W * H / t / 1e6, os.path.getsize(path)))
        print("speed tavex/pillow: %.2f" % (t / t_ours))


if __name__ == "__main__":
    main()
