"""WAV and RF64 headers read with struct alone (Python's wave module reads no
RF64), the counter recordings of iq_write_tool's ramp mode, what every
reader finds in them, and the disk double writers run on."""
import contextlib
import os
import shutil
import struct
import subprocess
import tempfile
import wave
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from tavexrun import OUT_JS, preload_env, run_ok, values


def write_tool():
    t = os.environ.get("TAVEX_IQWRITE")
    if t:
        return t
    return str(Path(os.environ["TAVEX_BIN"]).resolve().parent.parent / "tests" / "radio" / "iq_write_tool")


@contextlib.contextmanager
def ramp_recording(frames, rate, need, what):
    """A temporary folder holding a counter recording of `frames` frames made
    by the write tool, skipped when the temporary folder has less than
    `need` bytes free; yields the file's path."""
    base = os.environ.get("TMPDIR", "/tmp")
    free = shutil.disk_usage(base).free
    if free < need:
        pytest.skip(f"{free >> 20} MiB free in {base}, {need >> 20} MiB needed for {what}")
    folder = tempfile.mkdtemp(prefix="tavex-ramp-", dir=base)
    try:
        path = os.path.join(folder, "rec.wav")
        run = subprocess.run([write_tool(), "ramp", path, str(frames), "65536", str(rate)],
                             capture_output=True, text=True, timeout=900)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        yield path
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def header(path):
    """(kind, fmt fields, data offset, data bytes, ds64 sizes or None) of a
    RIFF or RF64 WAV file; the data size of RF64 comes from its ds64 chunk."""
    with open(path, "rb") as f:
        head = f.read(12)
        kind = head[:4]
        assert kind in (b"RIFF", b"RF64") and head[8:12] == b"WAVE", head
        riff = struct.unpack("<I", head[4:8])[0]
        pos, ds64, fmt = 12, None, None
        while True:
            f.seek(pos)
            chunk = f.read(8)
            assert len(chunk) == 8, "no data chunk"
            cid, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if cid == b"ds64":
                assert kind == b"RF64" and pos == 12 and size >= 28
                ds64 = struct.unpack("<QQQ", f.read(24))
            elif cid == b"fmt ":
                fmt = struct.unpack("<HHIIHH", f.read(16))
            elif cid == b"data":
                if kind == b"RF64":
                    assert (riff, size) == (0xFFFFFFFF, 0xFFFFFFFF) and ds64
                    assert ds64[0] == pos + ds64[1]  # the RIFF size: the header and the samples
                    size = ds64[1]
                return kind, fmt, pos + 8, size, ds64
            pos += 8 + size + (size & 1)


def ramp_check(frames, first):
    """Index of the first frame of `frames` (int16 pairs) that is not the
    counter from `first` on, or -1."""
    iq = frames.reshape(-1, 2).view(np.uint16).astype(np.uint32)
    k = iq[:, 0] | (iq[:, 1] << 16)
    bad = np.flatnonzero(k != (np.arange(len(k), dtype=np.uint64) + first).astype(np.uint32))
    return int(bad[0]) if len(bad) else -1


def ramp_stream(stream, total, chunk_frames=1 << 24):
    """Reads raw little-endian int16 stereo frames from a binary stream and
    checks them against the counter; (frames read, first bad frame or -1)."""
    seen = 0
    while True:
        buf = stream.read(chunk_frames * 4)
        if not buf:
            return seen, -1
        usable = len(buf) - len(buf) % 4
        assert usable == len(buf), "a frame cut in two"
        bad = ramp_check(np.frombuffer(buf, "<i2"), seen)
        if bad >= 0:
            return seen, seen + bad
        seen += len(buf) // 4


def sox_raw(path):
    """sox decoding the file to raw int16 on its standard output."""
    return subprocess.Popen(["sox", str(path), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def disk(tmp_path, hole_end=None, full_at=None):
    """The environment of a writer on the disk double: a hole from byte
    4096 up to hole_end, full at full_at, syncs logged in syncs.log."""
    env = dict(os.environ, **preload_env(os.environ["TAVEX_SPARSE_DISK"]))
    env["TAVEX_DISK_SYNC_LOG"] = str(tmp_path / "syncs.log")
    if hole_end:
        env["TAVEX_DISK_HOLE"] = "4096:%d" % hole_end
    if full_at:
        env["TAVEX_DISK_FULL_AT"] = str(full_at)
    return env


def declared(path, rate, tail=1000, sox=True):
    """The frames that the header of a stereo file declares, checked to be
    what sox (which reads all of an RF64 file's 4 GiB: some 40 s),
    libsndfile, wave (for a RIFF header) and IQFile read, the last `tail` of
    them the counter; (kind, frames)."""
    kind, fmt, at, size, ds64 = header(path)
    assert fmt[:3] == (1, 2, rate) and size % 4 == 0
    frames = size // 4
    assert os.path.getsize(path) >= at + size
    if sox or kind == b"RIFF":
        soxi = subprocess.run(["sox", "--i", "-s", str(path)], capture_output=True, text=True, timeout=600)
        assert soxi.stdout.strip() == str(frames), soxi.stderr
    assert sf.info(str(path)).frames == frames
    if kind == b"RIFF":
        with wave.open(str(path)) as w:
            assert w.getnframes() == frames
    r = run_ok(OUT_JS + 'var f = new IQFile(); out(f.open("%s")); out(f.getSampleCount());' % path.name,
               folder=str(path.parent), timeout=60)
    assert values(r) == [True, frames]
    first = max(0, frames - tail)
    last = sf.read(str(path), start=first, frames=frames - first, dtype="int16")[0]
    assert ramp_check(last.reshape(-1), first) < 0
    return kind, frames
