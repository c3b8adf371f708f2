#!/usr/bin/python3
"""Whole-file IQData loadFromFile / saveToFile against numpy fromfile /
tofile doing the same job on the same file. Run from the build folder:

    /usr/bin/python3 ../bench/radio/iq_whole_files.py [MiB ...]

Sizes are the CF32 bytes of the recording (default 4 64 512). For each size
the files live in a fresh folder in /dev/shm (page cache warm on both sides)
only while the script runs. Both sides are timed the same way: the best of 5
single whole-file operations (bench_iq_files with 5 repetitions of one
iteration; perf_counter around one numpy call chain). A load replaces the
previous result on both sides; a save writes the same array, loaded once,
over the previous output. Each save is checked to give the same bytes on
both sides.

numpy's side of each format:
  load cf32  fromfile(complex64)
  load cs16  fromfile(int16).astype(float32), then /= 32767 in place
  load wav   fromfile(int16, offset=44).astype(float32), then *= 1/32768
  load sdr   fromfile(complex64, offset=72, count=n)
  load rec   fromfile of (54-byte header, block) records, samples flattened
  save cf32  tofile
  save cs16  (x * 32767).astype(int16).tofile
  save cs8   (x * 127).astype(int8).tofile
  save sdr   header, tofile, text length
  save wav   header, (rint(x * 2^31).astype(int32) >> 16).astype(int16)
             .tofile: libsndfile's rule for floats into 16-bit PCM (the
             input stays in range, so neither side clips)
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

BUILD = os.getcwd()
BENCH = os.path.join(BUILD, "bench", "radio", "bench_iq_files")
SIZES = [int(a) for a in sys.argv[1:]] or [4, 64, 512]
REPS = 5
RATE = 1000000
REC_BLOCK = 65536  # samples per block of the block-structured recording


def ours(folder, name):
    run = subprocess.run([BENCH, f"--benchmark_filter=^{name}/", "--benchmark_format=json",
                          f"--benchmark_repetitions={REPS}"],
                         env=dict(os.environ, TAVEX_IQ_BENCH_DIR=folder), capture_output=True, text=True,
                         timeout=600)
    if run.returncode != 0:
        sys.exit(f"{name}: {run.stderr}")
    times = []
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{name}: {b.get('error_message')}")
        if b.get("run_type") == "iteration":
            assert b["time_unit"] == "ms"
            times.append(b["real_time"] / 1e3)
    assert len(times) == REPS, times
    return min(times)


def best(fn):
    times = []
    for _ in range(REPS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def wav_header(frames):
    data = frames * 4
    return (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16) + b"data" + struct.pack("<I", data))


def sdr_header(n):
    return struct.pack("<iqqqIHBffBdddi", 1, 0, 0, RATE, n, 1, 0, 1.0, 0.0, 0, 0.0, 0.0, 0.0, 2)


def make_inputs(folder, n):
    rng = np.random.default_rng(1)
    x = rng.uniform(-0.99, 0.99, 2 * n).astype(np.float32)
    x.tofile(os.path.join(folder, "in.cf32"))
    (x * np.float32(32767)).astype(np.int16).tofile(os.path.join(folder, "in.cs16"))
    with open(os.path.join(folder, "in.wav"), "wb") as f:
        f.write(wav_header(n))
        np.rint(x * np.float32(32768)).astype(np.int16).tofile(f)
    with open(os.path.join(folder, "in.sdr"), "wb") as f:
        f.write(sdr_header(n))
        x.tofile(f)
        f.write(struct.pack("<I", 0))
    c = x.view(np.complex64)
    with open(os.path.join(folder, "in.rec"), "wb") as f:
        for at in range(0, n, REC_BLOCK):
            part = c[at:at + REC_BLOCK]
            f.write(struct.pack("<IdffII4I6si", 0, 0.0, 0.0, RATE, 0, 2, 0, 0, 0, 0, bytes(6), len(part)))
            part.tofile(f)
    return c


def numpy_loads(folder, n):
    p = lambda ext: os.path.join(folder, "in." + ext)

    def cs16():
        a = np.fromfile(p("cs16"), np.int16).astype(np.float32)
        a /= np.float32(32767)
        return a.view(np.complex64)

    def wav():
        a = np.fromfile(p("wav"), np.int16, offset=44).astype(np.float32)
        a *= np.float32(1 / 32768)
        return a.view(np.complex64)

    rec = np.dtype([("h", "V54"), ("s", "<c8", (REC_BLOCK,))])
    return {
        "cf32": lambda: np.fromfile(p("cf32"), np.complex64),
        "cs16": cs16,
        "wav": wav,
        "sdr": lambda: np.fromfile(p("sdr"), np.complex64, count=n, offset=72),
        "rec": lambda: np.fromfile(p("rec"), rec)["s"].reshape(-1),
    }


def numpy_saves(folder, c):
    out = lambda ext: os.path.join(folder, "np." + ext)
    f = c.view(np.float32)

    def sdr():
        with open(out("sdr"), "wb") as o:
            o.write(sdr_header(len(c)))
            c.tofile(o)
            o.write(struct.pack("<I", 0))

    def wav():
        with open(out("wav"), "wb") as o:
            o.write(wav_header(len(c)))
            (np.rint(f * np.float32(2 ** 31)).astype(np.int32) >> 16).astype(np.int16).tofile(o)

    return {
        "cf32": lambda: c.tofile(out("cf32")),
        "cs16": lambda: (f * np.float32(32767)).astype(np.int16).tofile(out("cs16")),
        "cs8": lambda: (f * np.float32(127)).astype(np.int8).tofile(out("cs8")),
        "sdr": sdr,
        "wav": wav,
    }


def payload(path, ext):
    """The sample bytes of a saved file, for comparing the two sides."""
    with open(path, "rb") as f:
        data = f.read()
    if ext == "sdr":
        return data[72:]  # the time stamp in the header differs
    if ext == "wav":
        return data[data.index(b"data") + 8:]
    return data


def main():
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is not built")
    print(f"numpy {np.__version__}; best of {REPS} single whole-file operations; ratio = tavex time / numpy time")
    print(f"{'MiB':>5} {'op':<5} {'file':<5} {'tavex ms':>9} {'numpy ms':>9} {'ratio':>6}")
    for mib in SIZES:
        n = mib * (1 << 20) // 8
        folder = tempfile.mkdtemp(prefix="tavex-iqwhole-", dir="/dev/shm")
        try:
            c = make_inputs(folder, n)
            for ext, fn in numpy_loads(folder, n).items():
                a = fn()
                assert a.dtype == np.complex64 and len(a) == n, (ext, a.dtype, len(a))
                del a
                t = ours(folder, f"BM_IQDataLoad/{ext}")
                u = best(fn)
                print(f"{mib:>5} {'load':<5} {ext:<5} {t * 1e3:>9.2f} {u * 1e3:>9.2f} {t / u:>6.2f}", flush=True)
            for ext, fn in numpy_saves(folder, c).items():
                t = ours(folder, f"BM_IQDataSave/{ext}")
                u = best(fn)
                same = payload(os.path.join(folder, "out." + ext), ext) == payload(
                    os.path.join(folder, "np." + ext), ext)
                print(f"{mib:>5} {'save':<5} {ext:<5} {t * 1e3:>9.2f} {u * 1e3:>9.2f} {t / u:>6.2f}"
                      + ("" if same else "  OUTPUT DIFFERS"), flush=True)
                os.unlink(os.path.join(folder, "out." + ext))
                os.unlink(os.path.join(folder, "np." + ext))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
