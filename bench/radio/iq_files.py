#!/usr/bin/python3
"""Sample file rates side by side, in MB/s of input bytes. Run from the build
folder:

    /usr/bin/python3 ../bench/radio/iq_files.py [GiB]

1. The CF32 -> CS16 file writer (bench_iq_files) on a 1 GiB recording against
   `sox -D -t f32 -c 2 ... -t s16 ...`. The samples stay inside +-1, and -D
   turns sox's dither off: neither side clips or dithers, and a sox warning
   of clipped samples ends the script.
2. CS16 -> CF32 reading: the file reader, block by block, against numpy
   reading the same blocks (262144 samples) from an open file with fromfile
   and scaling them to +-1 (astype(float32) times 1/32767), as the reader does.
3. The writer feeding a named pipe against `cat file > fifo`, both read by
   the same discarding `cat`.
Each figure is the best of three runs on both sides; the peers' runs are
whole processes (their start, a few ms, is in their time).
Files live in a fresh folder in /dev/shm only while the script runs.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BUILD = os.getcwd()
BENCH = os.path.join(BUILD, "bench", "radio", "bench_iq_files")
GIB = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
SIZE = int(GIB * (1 << 30)) // 8 * 8
BLOCK = 262144  # samples per block, as bench_iq_files reads


def native(name, folder, repetitions=benchlib.REPETITIONS):
    """MB/s of the best of the runs of one benchmark of bench_iq_files."""
    runs, _ = benchlib.run_benchmark(BENCH, [f"--benchmark_filter=^{name}/"], repetitions,
                                     env=dict(os.environ, TAVEX_IQ_BENCH_DIR=folder))
    return max(e["bytes_per_second"] for entries in runs.values() for e in entries) / 1e6


def best_rate(mb, run, repetitions=benchlib.REPETITIONS):
    """MB/s of the best of the runs of run()."""
    return mb / benchlib.best_run(run, repetitions)[0]


def sox_convert(cf32, out):
    r = subprocess.run(["sox", "-D", "-t", "f32", "-c", "2", "-r", "1000000", cf32, "-t", "s16", out],
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0 or "clipped" in r.stderr:
        sys.exit("sox: " + r.stderr)


def numpy_read(path):
    scale = np.float32(1 / 32767)
    with open(path, "rb") as f:
        while True:
            x = np.fromfile(f, dtype=np.int16, count=2 * BLOCK)
            if not len(x):
                break
            y = x.astype(np.float32)
            y *= scale


def make_inputs(folder):
    rng = np.random.default_rng(1)
    piece = 1 << 24  # values per write
    with open(os.path.join(folder, "in.cf32"), "wb") as f:
        for at in range(0, SIZE // 4, piece):
            rng.uniform(-0.999, 0.999, min(piece, SIZE // 4 - at)).astype(np.float32).tofile(f)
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


def best_pipe_rate(folder, writer):
    return max(pipe_rate(folder, writer) for _ in range(benchlib.REPETITIONS))


def main():
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is not built")
    benchlib.print_peers(benchlib.package_version("sox"), benchlib.module_version("numpy"),
                         benchlib.package_version("coreutils") + " (cat)")
    with tempfile.TemporaryDirectory(prefix="tavex-iqbench-", dir="/dev/shm") as folder:
        make_inputs(folder)
        cf32 = os.path.join(folder, "in.cf32")
        cs16 = os.path.join(folder, "in.cs16")
        mb = SIZE / 1e6
        rows = []

        ours = native("BM_WriterCF32toCS16", folder)
        sox = best_rate(mb, lambda: sox_convert(cf32, os.path.join(folder, "sox.cs16")))
        rows.append(("CF32 -> CS16 file", ours, "sox -D", sox))
        os.unlink(os.path.join(folder, "sox.cs16"))
        os.unlink(os.path.join(folder, "out.cs16"))
        os.unlink(cf32)

        ours = native("BM_ReadCS16toCF32", folder)
        npy = best_rate(mb, lambda: numpy_read(cs16))
        rows.append(("CS16 -> CF32 read", ours, "numpy", npy))

        ours = best_pipe_rate(folder, lambda fifo: native("BM_FifoWriter", folder, 1))

        def cat(fifo):
            with open(fifo, "wb") as out:
                return best_rate(mb, lambda: subprocess.run(["cat", cs16], stdout=out, check=True, timeout=600), 1)
        rows.append(("CS16 file -> pipe", ours, "cat", best_pipe_rate(folder, cat)))

        print(f"{'case':<20} {'tavex MB/s':>11} {'peer':>7} {'peer MB/s':>10} {'ratio tavex/peer':>17}")
        for name, a, peer, b in rows:
            print(f"{name:<20} {a:>11.0f} {peer:>7} {b:>10.0f} {a / b:>17.2f}")


if __name__ == "__main__":
    main()
