"""The record example (receiver -> hub -> queue -> writeToFile) on the
bundled Mode S recording: the file holds the receiver's samples from its
first on, none lost or reordered; and every receiver example ends with a
failure naming the setting its receiver refused."""
import os
import re
import signal
import subprocess

import numpy as np
import pytest
import soundfile

from example_run import EXAMPLES, TAVEX, full_tmpfs, lines, wait_until
from tavexrun import emulated

RECORDING = np.fromfile(os.path.join(EXAMPLES, "data", "adsb.cs16"), dtype=np.int16).reshape(-1, 2)
QUERY = "driver=tavextest,file=../data/adsb.cs16,format=CS16,paced=1"


@pytest.mark.parametrize("seconds", ["1", "0.5", "2.1"])
def test_records_the_receivers_samples_for_the_seconds_asked(examples, seconds):
    """A timed recording holds the seconds asked for at the receiver's rate,
    to the sample, whatever the size of its blocks (400384 samples here):
    1 s held 0.80 s, the block still on its way when the time was up being
    left out."""
    r = examples.run("record", seconds + ";capture.cs16")
    assert r.returncode == 0, r.stderr
    path = os.path.join(examples.folder("record"), "capture.cs16")
    assert lines(r.stdout) == ["recording 1090 MHz at 2000000 S/s into capture.cs16 for %s s" % seconds,
                               "recorded %d bytes into capture.cs16" % os.path.getsize(path)]
    got = np.fromfile(path, dtype=np.int16).reshape(-1, 2)
    assert len(got) == round(float(seconds) * 2000000), len(got)
    # Each stream plays the recording from its start, over and over: the
    # file is that sequence (CS16 through CF32 and back: within one step).
    want = np.tile(RECORDING, (len(got) // len(RECORDING) + 1, 1))[:len(got)]
    assert np.abs(got.astype(int) - want).max() <= 1


def test_a_wav_recording_holds_the_receivers_samples_unchanged(examples):
    """16-bit samples go through the hub as floats (value / 32767) and into a
    16-bit WAV file: every sample comes back as it was, negatives too."""
    r = examples.run("record", "1;capture.wav")
    assert r.returncode == 0, r.stderr
    got, rate = soundfile.read(os.path.join(examples.folder("record"), "capture.wav"), dtype="int16")
    assert rate == 2000000 and got.shape == (2000000, 2), (rate, got.shape)
    want = np.tile(RECORDING, (len(got) // len(RECORDING) + 1, 1))[:len(got)]
    assert (want < 0).sum() > 0
    np.testing.assert_array_equal(got, want)


def test_a_file_without_a_known_suffix_is_refused_before_recording(examples):
    r = examples.run("record", "1;capture.bin")
    assert r.returncode == 1
    assert lines(r.stdout) == []
    assert "Task 0 [boot] unexpected end: cannot record into capture.bin (suffix .cs16, .cs8, .cf32, .wav or .sdr)" \
        in r.stderr


def with_query(examples, name, extra):
    """The copied example's receiver query with extra device arguments."""
    path = os.path.join(examples.folder(name), "boot.js")
    with open(path) as f:
        text = f.read()
    start = text.index('"driver=tavextest,')
    end = text.index('"', start + 1)
    query = text[start + 1:end] + extra
    with open(path, "w") as f:
        f.write(text[:start + 1] + query + text[end:])
    return query


@pytest.mark.parametrize("name, rate, mhz", [("adsb", 2000000, 1090), ("ais", 48000, 161.965),
                                             ("waterfall", 48000, 161.965), ("record", 2000000, 1090)])
@pytest.mark.parametrize("fail", ["rate", "frequency"])
def test_a_refused_setting_ends_the_example(examples, name, rate, mhz, fail):
    query = with_query(examples, name, ",fail=" + fail)
    r = examples.run(name, "1")
    assert r.returncode == 1, r.stdout + r.stderr
    why = {"rate": "sample rate %d S/s refused by %s" % (rate, query),
           "frequency": "tuning to %s MHz refused by %s" % (mhz, query)}[fail]
    assert "Task 0 [boot] unexpected end: %s\n" % why in r.stderr
    assert lines(r.stdout) == []


@pytest.mark.parametrize("path, why", [("/nonexistent/x.wav", "it cannot be created there"),
                                       ("missing/capture.cs16", "it cannot be created there")])
def test_a_file_that_cannot_be_made_fails_before_recording(examples, path, why):
    """It printed "recorded 0 bytes" and ended with status 0."""
    r = examples.run("record", "1;" + path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert lines(r.stdout) == []
    assert "\nTask 0 [boot] unexpected end: cannot record into %s: %s\n" % (path, why) in r.stderr


@pytest.mark.parametrize("target", ["tmpfs", "dev-full"])
def test_a_write_that_fails_ends_with_status_1(examples, target):
    """On a full disk it kept part of the seconds asked and ended with status 0."""
    folder = examples.folder("record")
    path = "full/capture.cs16"
    os.makedirs(os.path.join(folder, "full"))
    if target == "tmpfs":
        prefix = full_tmpfs(os.path.join(folder, "full"))
    else:
        prefix = []
        os.symlink("/dev/full", os.path.join(folder, path))
    # The shell execs the program itself: on a cross build, its emulator.
    r = subprocess.run(prefix + emulated([TAVEX, "-f", "boot.js", "--args", "2;" + path]), cwd=folder,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert lines(r.stdout) == ["recording 1090 MHz at 2000000 S/s into %s for 2 s" % path]
    ends = re.findall(r"\nTask 0 \[boot\] unexpected end: writing %s failed \(a full disk\?\): (\d+) bytes written, "
                      r"samples lost\n" % re.escape(path), r.stderr)
    assert len(ends) == 1, r.stderr
    # What reached the disk: at most the tmpfs's 1 MiB, nothing in /dev/full.
    written = int(ends[0])
    assert (0 < written <= 1 << 20) if target == "tmpfs" else written == 0, r.stderr


def test_zero_seconds_records_until_stopped(examples):
    """0 recorded 2 s; as in the other examples it now means until stopped."""
    proc, log = examples.start("record", "0;capture.cs16")
    path = os.path.join(examples.folder("record"), "capture.cs16")
    try:
        # More than the 2 s (16 MB at 2 MS/s) the example used to stop at.
        assert wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 24000000, 60), open(log).read()
        assert proc.poll() is None, open(log).read()
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    out = open(log).read()
    assert lines(out)[0] == "recording 1090 MHz at 2000000 S/s into capture.cs16 for as long as it runs"
    assert proc.returncode == -signal.SIGINT, out
