"""A recording past 4 GiB through the queue's WAV writer: a counter of
1,074,000,000 stereo frames (4,296,000,044 bytes as WAV, past the RIFF limit)
must read back whole, every frame in order, in Python (header by struct,
samples by numpy), libsndfile and sox. One file of 4.3 GB, shared by the
three, in a temporary folder removed afterwards."""
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest
import soundfile as sf

import wavfiles

FRAMES = 1_074_000_000
RATE = 2_000_000
NEED = 10 << 30  # the file and some room for everyone else


@pytest.fixture(scope="module")
def big_wav():
    base = os.environ.get("TMPDIR", "/tmp")
    free = shutil.disk_usage(base).free
    if free < NEED:
        pytest.skip(f"{free >> 20} MiB free in {base}, {NEED >> 20} MiB needed for a 4.3 GB recording")
    folder = tempfile.mkdtemp(prefix="tavex-4gib-", dir=base)
    try:
        path = os.path.join(folder, "past4gib.wav")
        run = subprocess.run([wavfiles.write_tool(), "ramp", path, str(FRAMES), "65536", str(RATE)],
                             capture_output=True, text=True, timeout=900)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        yield path
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_header_and_every_frame_by_numpy(big_wav):
    kind, fmt, at, size, ds64 = wavfiles.header(big_wav)
    assert kind == b"RF64"
    assert fmt[:3] == (1, 2, RATE) and fmt[5] == 16
    assert size == 4 * FRAMES and ds64[1:] == (4 * FRAMES, FRAMES)
    assert os.path.getsize(big_wav) == at + size
    data = np.memmap(big_wav, dtype="<i2", mode="r", offset=at, shape=(2 * FRAMES,))
    step = 1 << 25
    for first in range(0, FRAMES, step):
        n = min(step, FRAMES - first)
        bad = wavfiles.ramp_check(np.asarray(data[2 * first:2 * (first + n)]), first)
        assert bad < 0, f"frame {first + bad} is not the counter"


def test_every_frame_by_libsndfile(big_wav):
    info = sf.info(big_wav)
    assert (info.format, info.frames, info.channels, info.samplerate) == ("RF64", FRAMES, 2, RATE)
    seen = 0
    for block in sf.blocks(big_wav, blocksize=1 << 24, dtype="int16"):
        bad = wavfiles.ramp_check(block, seen)
        assert bad < 0, f"frame {seen + bad} is not the counter"
        seen += len(block)
    assert seen == FRAMES


def test_every_frame_by_sox(big_wav):
    soxi = subprocess.run(["sox", "--i", "-s", big_wav], capture_output=True, text=True, timeout=60)
    assert soxi.stdout.strip() == str(FRAMES), soxi.stderr
    proc = wavfiles.sox_raw(big_wav)
    try:
        seen, bad = wavfiles.ramp_stream(proc.stdout, FRAMES)
    finally:
        proc.stdout.close()
        proc.kill()
        proc.wait(timeout=60)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
    assert bad < 0, f"frame {bad} is not the counter"
    assert seen == FRAMES, err
