#!/usr/bin/python3
"""Sample file rates side by side, in MB/s of input bytes. Run from the build
folder:

    /usr/bin/python3 ../bench/radio/iq_files.py [GiB]

1. The CF32 -> CS16 file writer (bench_iq_files) on a 1 GiB recording against
   `sox -t f32 -c 2 ... -t s16 ...`.
2. CS16 -> CF32 reading: the file reader, block by block, against numpy
   fromfile + astype(float32).
3. The writer feeding a named pipe against `cat file > fifo`, both read by
   the same discarding `cat`.
Files live in a fresh folder in /dev/shm only while the script runs.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

BUILD = os.getcwd()
BENCH = os.path.join(BUILD, "bench", "radio", "bench_iq_files")
GIB = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
SIZE = int(GIB * (1 << 30)) // 8 * 8


def native(name, folder):
    run = subprocess.run([BENCH, f"--benchmark_filter=^{name}/", "--benchmark_format=json"],
                         env=dict(os.environ, TAVEX_IQ_BENCH_DIR=folder), capture_output=True, text=True,
                         timeout=600)
    if run.returncode != 0:
        sys.exit(f"{name}: {run.stderr}")
    b = json.loads(run.stdout)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(f"{name}: {b.get('error_message')}")
    return b["bytes_per_second"] / 1e6


def timed(fn):
    t = time.monotonic()
    fn()
    return time.monotonic() - t


def make_inputs(folder):
    rng = np.random.default_rng(1)
    piece = 1 << 24  # values per write
    with open(os.path.join(folder, "in.cf32"), "wb") as f:
        for at in range(0, SIZE // 4, piece):
            rng.uniform(-1.2, 1.2, min(piece, SIZE // 4 - at)).astype(np.float32).tofile(f)
    with open(os.path.join(folder, "in.cs16"), "wb") as f:
        for at in range(0, SIZE // 2, piece):
            rng.integers(-32768, 32768, min(piece, SIZE // 2 - at), dtype=np.int16).tofile(f)


def pipe_rate(folder, writer):
    fifo = os.path.join(folder, "fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.DEVNULL)
    try:
        return writer(fifo)
    finally:
        reader.wait(timeout=600)


def main():
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is not built")
    folder = tempfile.mkdtemp(prefix="tavex-iqbench-", dir="/dev/shm")
    try:
        make_inputs(folder)
        cf32 = os.path.join(folder, "in.cf32")
        cs16 = os.path.join(folder, "in.cs16")
        mb = SIZE / 1e6
        rows = []

        ours = native("BM_WriterCF32toCS16", folder)
        sox = mb / timed(lambda: subprocess.run(
            ["sox", "-t", "f32", "-c", "2", "-r", "1000000", cf32, "-t", "s16", os.path.join(folder, "sox.cs16")],
            check=True, timeout=600))
        rows.append(("CF32 -> CS16 file", ours, "sox", sox))
        os.unlink(os.path.join(folder, "sox.cs16"))
        os.unlink(os.path.join(folder, "out.cs16"))
        os.unlink(cf32)

        ours = native("BM_ReadCS16toCF32", folder)
        npy = mb / timed(lambda: np.fromfile(cs16, dtype=np.int16).astype(np.float32))
        rows.append(("CS16 -> CF32 read", ours, "numpy", npy))

        ours = pipe_rate(folder, lambda fifo: native("BM_FifoWriter", folder))

        def cat(fifo):
            with open(fifo, "wb") as out:
                return mb / timed(lambda: subprocess.run(["cat", cs16], stdout=out, check=True, timeout=600))
        rows.append(("CS16 file -> pipe", ours, "cat", pipe_rate(folder, cat)))

        print(f"{'case':<20} {'tavex MB/s':>11} {'peer':>6} {'peer MB/s':>10} {'ratio':>6}")
        for name, a, peer, b in rows:
            print(f"{name:<20} {a:>11.0f} {peer:>6} {b:>10.0f} {a / b:>6.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
