"""Recordings at the RIFF limit through the queue's WAV writer, a counter of
stereo 16-bit frames. 1,073,741,806 frames, one more than a WAV header can
declare (its file would be 2^32 + 8 bytes), must become RF64 and read back
whole, every frame in order, in Python (header by struct, samples by numpy),
libsndfile and sox; one frame fewer stays a RIFF WAV file declaring its
sizes exactly. Each file (4.3 GB) lives in a temporary folder removed
afterwards, the first shared by the three readers."""
import os
import subprocess
import wave

import numpy as np
import pytest
import soundfile as sf

import wavfiles

FRAMES = 1_073_741_806  # the fewest that make RF64 (80 header bytes)
RATE = 2_000_000
NEED = 10 << 30  # the file and some room for everyone else


def recording(frames):
    """A temporary folder holding a counter recording of `frames` frames."""
    return wavfiles.ramp_recording(frames, RATE, NEED, "a 4.3 GB recording")


@pytest.fixture(scope="module")
def big_wav():
    with recording(FRAMES) as path:
        yield path


def test_one_frame_fewer_stays_wav():
    with recording(FRAMES - 1) as path:
        kind, fmt, at, size, ds64 = wavfiles.header(path)
        assert (kind, at, size, ds64) == (b"RIFF", 80, 4 * (FRAMES - 1), None)
        with open(path, "rb") as f:
            assert f.read(8)[4:] == (os.path.getsize(path) - 8).to_bytes(4, "little") == b"\xfc\xff\xff\xff"
        with wave.open(path) as w:
            assert (w.getnframes(), w.getnchannels(), w.getframerate()) == (FRAMES - 1, 2, RATE)
        assert sf.info(path).frames == FRAMES - 1
        soxi = subprocess.run(["sox", "--i", "-s", path], capture_output=True, text=True, timeout=60)
        assert soxi.stdout.strip() == str(FRAMES - 1), soxi.stderr
        tail = np.fromfile(path, "<i2", offset=os.path.getsize(path) - 4096)
        assert wavfiles.ramp_check(tail, FRAMES - 1 - 1024) < 0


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
