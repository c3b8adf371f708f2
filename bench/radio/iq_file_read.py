#!/usr/bin/python3
"""IQFile random-access reads against numpy, in MB/s of file bytes. Run from
the build folder:

    /usr/bin/python3 ../bench/radio/iq_file_read.py [GiB] [samples per read]

A CS8 recording (1 GiB by default) on tmpfs is read whole, range by range:
by a script calling IQFile.getSampleRange, and by numpy.memmap slices
converted with astype to complex64 (scaled to +-1 like the script's blocks).
Both sides time their loop in-process (the script with Date.now()), best of
three runs each.
The file lives in a fresh folder in /dev/shm only while the script runs.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BUILD = os.getcwd()
TAVEX = os.path.join(BUILD, "app", "tavex")
GIB = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
CHUNK = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 20
SIZE = int(GIB * (1 << 30)) // 2 * 2

SCRIPT = """
var f = new IQFile();
if (!f.open("in.cs8")) throw "open failed";
var n = f.getSampleCount(), chunk = %d, got = 0;
var t0 = Date.now();
for (var at = 0; at < n; at += chunk) got += f.getSampleRange(at, at + chunk).getLength();
var ms = Date.now() - t0;
print("RESULT " + got + " " + ms);
"""


def numpy_rate(path):
    m = np.memmap(path, dtype=np.int8, mode="r")
    n = len(m) // 2
    got = 0
    t = time.monotonic()
    for at in range(0, n, CHUNK):
        x = (m[2 * at:2 * min(at + CHUNK, n)].astype(np.float32) * np.float32(1 / 128)).view(np.complex64)
        got += len(x)
    dt = time.monotonic() - t
    assert got == n
    return SIZE / dt / 1e6


def tavex_rate(folder):
    with open(os.path.join(folder, "boot.js"), "w") as f:
        f.write(SCRIPT % CHUNK)
    run = subprocess.run([TAVEX, "-f", "boot.js"], cwd=folder, capture_output=True, text=True, timeout=600)
    line = [l for l in run.stdout.splitlines() if "RESULT" in l]
    if not line:
        sys.exit("tavex: " + run.stderr)
    got, ms = map(int, line[0].split("RESULT ")[1].split())
    assert got == SIZE // 2, got
    return SIZE / (max(ms, 1) / 1000) / 1e6


def main():
    if not os.path.exists(TAVEX):
        sys.exit(f"{TAVEX} is not built")
    benchlib.print_peers(benchlib.module_version("numpy"))
    folder = tempfile.mkdtemp(prefix="tavex-iqfile-", dir="/dev/shm")
    try:
        path = os.path.join(folder, "in.cs8")
        rng = np.random.default_rng(1)
        with open(path, "wb") as f:
            piece = 1 << 26
            for at in range(0, SIZE, piece):
                rng.integers(-128, 128, min(piece, SIZE - at), dtype=np.int8).tofile(f)
        best_t = max(tavex_rate(folder) for _ in range(3))
        best_n = max(numpy_rate(path) for _ in range(3))
        print(f"IQFile.getSampleRange   {best_t:8.0f} MB/s")
        print(f"numpy.memmap + astype   {best_n:8.0f} MB/s")
        print(f"speed tavex/numpy       {best_t / best_n:8.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
