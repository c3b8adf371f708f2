"""WAV recordings of the queue's writer ended hard (kill -9) or by a full
disk, past the RIFF limit too, without writing 4 GiB: the writer runs over
a disk double (tests/doubles/sparse_disk) that keeps gigabytes of samples
as a hole, fills up at a chosen byte and logs every sync. Whatever the end,
the header declares the samples written but for the last two seconds at
most, and sox, libsndfile, Python's wave (RIFF files) and the script class
IQFile read exactly that; nothing ever syncs."""
import os
import selectors
import signal
import subprocess
import wave

import numpy as np
import pytest
import wavfiles
from wavfiles import declared, disk

BLOCK = 65536
RATE = 2_000_000
LIMIT = (0xFFFFFFFF - 72) // 4  # the most frames of a RIFF header (80 bytes before the samples)
NO_SPACE = os.strerror(28)


def syncs(tmp_path):
    log = tmp_path / "syncs.log"
    return log.read_text().split() if log.exists() else []


def ramp(tmp_path, frames, env, *options):
    path = tmp_path / "rec.wav"
    run = subprocess.run([wavfiles.write_tool(), "ramp", str(path), str(frames), str(BLOCK), str(RATE), *options],
                         capture_output=True, text=True, timeout=300, env=env)
    return path, run


def hold_then_kill(tmp_path, frames, env, *options, block=BLOCK):
    """A ramp that keeps its file open once written, killed by SIGKILL then."""
    path = tmp_path / "rec.wav"
    p = subprocess.Popen([wavfiles.write_tool(), "ramp", str(path), str(frames), str(block), str(RATE), "--hold",
                          *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(p.stdout, selectors.EVENT_READ)
            assert sel.select(timeout=300), "the ramp did not finish"
        assert p.stdout.readline() == b"written\n", p.stderr.read()
        p.send_signal(signal.SIGKILL)
        assert p.wait(30) == -signal.SIGKILL
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(30)
        p.stdin.close()
        p.stdout.close()
        p.stderr.close()
    return path


def test_killed_past_the_riff_limit_reads_to_its_last_header(tmp_path):
    # The limit passed at full speed (whole blocks), then three blocks 1.1 s
    # apart: their writes rewrite the header, the last one at most 2 s
    # before the kill.
    bulk = (LIMIT // BLOCK + 1) * BLOCK
    frames = bulk + 3 * BLOCK
    path = hold_then_kill(tmp_path, frames, disk(tmp_path, hole_end=80 + 4 * (bulk - BLOCK)),
                          "--pace-ms=1100", "--pace-from=%d" % bulk)
    kind, got = declared(path, RATE)
    assert kind == b"RF64" and got in (frames - BLOCK, frames)
    assert syncs(tmp_path) == []


def test_killed_small_recording_reads_everywhere(tmp_path):
    # Blocks at least 300 ms apart: a kill loses six at most (2 s).
    block = 25000
    frames = 20 * block
    path = hold_then_kill(tmp_path, frames, disk(tmp_path), "--pace-ms=300", block=block)
    kind, got = declared(path, RATE, tail=frames)
    assert kind == b"RIFF" and frames - 6 * block <= got <= frames
    with wave.open(str(path)) as w:
        assert wavfiles.ramp_check(np.frombuffer(w.readframes(got), "<i2"), 0) < 0


def test_closed_past_the_riff_limit_without_a_sync(tmp_path):
    frames = LIMIT + 1 + BLOCK
    path, run = ramp(tmp_path, frames, disk(tmp_path, hole_end=80 + 4 * (frames - 2 * BLOCK)))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert declared(path, RATE, sox=False) == (b"RF64", frames)
    assert os.path.getsize(path) == wavfiles.header(path)[2] + 4 * frames
    assert syncs(tmp_path) == []


# Where the disk fills: (name, byte of the file where it is full, the header
# then). Half a frame fits in each.
FULL = [
    ("below the limit", 80 + 4 * LIMIT + 2, b"RIFF", True),
    ("at the switch", 80 + 4 * (LIMIT + 1) + 2, b"RF64", True),
    ("past it", 80 + 4 * (LIMIT + 5000), b"RF64", False),
]


@pytest.mark.parametrize("full_at,kind,sox", [f[1:] for f in FULL], ids=[f[0] for f in FULL])
def test_disk_full_around_the_riff_limit_keeps_what_was_written(tmp_path, full_at, kind, sox):
    frames = LIMIT + 4 * BLOCK
    env = disk(tmp_path, hole_end=80 + 4 * (LIMIT - 2 * BLOCK), full_at=full_at)
    path, run = ramp(tmp_path, frames, env)
    assert run.returncode == 1
    assert declared(path, RATE, sox=sox) == (kind, (full_at - 80) // 4)
    assert syncs(tmp_path) == []
    assert run.stderr == "\33[43m[ERROR]\33[0m cannot write WAV file %s: %s; the recording ends here\n" % (
        path, NO_SPACE)
