"""The aprs example: the frame given as arguments is written as a WAV file
that direwolf's atest decodes to the same source, destination and text."""
import os
import subprocess

import pytest
import soundfile

from example_run import Copy, lines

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
