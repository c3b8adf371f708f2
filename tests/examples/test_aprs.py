"""The aprs example: the frame given as arguments is written as a WAV file
that direwolf's atest decodes to the same source, destination and text."""
import os
import re
import subprocess

import pytest
import soundfile

from example_run import TAVEX, Copy, full_tmpfs, lines
from tavexrun import emulated

CASES = [
    # arguments, file, what atest prints
    ("N0CALL-7;APRS;>hello from tavex", "aprs.wav", "N0CALL-7>APRS:>hello from tavex"),
    ("dl1abc;apztvx-1;!4851.00N/00221.00E-tavex example;pos.wav", "pos.wav",
     "DL1ABC>APZTVX-1:!4851.00N/00221.00E-tavex example"),
]


@pytest.mark.parametrize("args,name,frame", CASES)
def test_atest_decodes_the_frame(args, name, frame):
    c = Copy()
    try:
        r = c.run("aprs", args)
        assert r.returncode == 0, r.stderr
        assert lines(r.stdout)[0].startswith(frame + " written to " + name + " (")
        path = os.path.join(c.folder("aprs"), name)
        info = soundfile.info(path)
        assert (info.samplerate, info.channels, info.subtype) == (48000, 1, "PCM_16")
        p = subprocess.run(["atest", path], capture_output=True, text=True, timeout=60)
    finally:
        c.remove()
    decoded = [l for l in p.stdout.splitlines() if "]" in l and ">" in l and ":" in l]
    assert len(decoded) == 1 and decoded[0].endswith("] " + frame), p.stdout
    assert "1 packets decoded" in p.stdout


def test_without_arguments_it_says_how_to_call_it():
    c = Copy()
    try:
        r = c.run("aprs")
    finally:
        c.remove()
    assert r.returncode == 1
    assert lines(r.stdout) == []
    assert '\nTask 0 [boot] unexpected end: usage: --args "FROM[-SSID];TO[-SSID];information[;file.wav]"\n' \
        in r.stderr


WHY = "is not an AX.25 address (1 to 6 letters or digits, optionally -0 to -15)"
REFUSED = [
    # arguments, the address named
    ("TOOLONGCALL-7;APRS;>hi", 'source "TOOLONGCALL-7"'),  # went out as TOOLON
    ("N0CALL-99;APRS;>hi", 'source "N0CALL-99"'),  # went out as N0CALL-3
    ("N0CALL-16;APRS;>hi", 'source "N0CALL-16"'),
    ("N0 CALL;APRS;>hi", 'source "N0 CALL"'),
    (";APRS;>hi", 'source ""'),
    ("N0CALL;AP/RS;>hi", 'destination "AP/RS"'),
    ("N0CALL;APRS-7X;>hi", 'destination "APRS-7X"'),
]


@pytest.mark.parametrize("args,named", REFUSED)
def test_an_address_ax25_cannot_carry_is_refused(examples, args, named):
    r = examples.run("aprs", args)
    assert r.returncode == 1, r.stdout + r.stderr
    assert lines(r.stdout) == []
    assert "\nTask 0 [boot] unexpected end: %s %s\n" % (named, WHY) in r.stderr
    assert not os.path.exists(os.path.join(examples.folder("aprs"), "aprs.wav"))


@pytest.mark.parametrize("target", ["tmpfs", "dev-full"])
def test_a_file_that_cannot_be_written_whole_ends_with_status_1(examples, target):
    """On a full disk it said "written ... (0.68 s of audio)" and ended with
    status 0, the file holding a part of the frame that atest did not decode.
    A 16 KiB tmpfs takes the header, not the 64 KB of audio; /dev/full takes
    nothing."""
    folder = examples.folder("aprs")
    path = "full/aprs.wav"
    os.makedirs(os.path.join(folder, "full"))
    if target == "tmpfs":
        prefix = full_tmpfs(os.path.join(folder, "full"), "16k")
    else:
        prefix = []
        os.symlink("/dev/full", os.path.join(folder, path))
    # The shell execs the program itself: on a cross build, its emulator.
    r = subprocess.run(prefix + emulated([TAVEX, "-f", "boot.js", "--args", "N0CALL-7;APRS;>hello;" + path]),
                       cwd=folder, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert lines(r.stdout) == []
    ends = re.findall(r"\nTask 0 \[boot\] unexpected end: (.*)\n", r.stderr)
    assert len(ends) == 1, r.stderr
    # A file that takes no header may be refused when it is made.
    if target == "dev-full" and ends[0] == "cannot write " + path:
        return
    got = re.fullmatch(r"writing %s failed \(a full disk\?\): (\d+) of (\d+) bytes of audio written, the frame "
                       r"is incomplete" % re.escape(path), ends[0])
    assert got, ends[0]
    written, whole = int(got.group(1)), int(got.group(2))
    # The counts are of the audio, the file's header left out: they were
    # the file's size against a 44-byte header and the audio ("20480 bytes
    # of 64844", where a whole file is 64,880 bytes).
    r = subprocess.run(emulated([TAVEX, "-f", "boot.js", "--args", "N0CALL-7;APRS;>hello;whole.wav"]), cwd=folder,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    frames = soundfile.info(os.path.join(folder, "whole.wav")).frames
    header = os.path.getsize(os.path.join(folder, "whole.wav")) - 2 * frames
    assert whole == 2 * frames, (whole, frames)
    # The frame is larger than the tmpfs: it held the header and a part of
    # the audio, /dev/full nothing.
    assert whole + header > 16384, whole
    assert (0 < written <= 16384 - header) if target == "tmpfs" else written == 0, written
