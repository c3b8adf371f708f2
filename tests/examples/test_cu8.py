"""The README's way to read an rtl_sdr .cu8 recording: its sox commands, as
written there, on a recording holding every byte value; IQFile reads the
.cs8 and the SoapySDR test module plays the .cs16 as a receiver, each
sample the byte minus 128."""
import os
import re
import shlex
import subprocess

import numpy as np
import pytest

from tavexrun import OUT_JS, run_ok, values

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def readme_section(title):
    text = open(os.path.join(ROOT, "README.md")).read()
    start = text.index("### " + title)
    end = text.find("\n#", start + 1)
    return text[start:end]


@pytest.fixture(scope="module")
def section():
    return readme_section("rtl_sdr recordings (`.cu8`)")


def converted(section, folder, cu8):
    """Runs the section's sox commands in folder on capture.cu8 = cu8."""
    with open(os.path.join(folder, "capture.cu8"), "wb") as f:
        f.write(cu8.tobytes())
    commands = re.findall(r"^    (sox .*)$", section, re.M)
    assert len(commands) == 2, section
    for c in commands:
        r = subprocess.run(shlex.split(c), cwd=folder, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    return commands


def test_the_readme_conversion_is_the_byte_minus_128_and_iqfile_reads_it(section, tmp_path):
    # Every byte value, in I and in Q, then noise.
    rng = np.random.default_rng(5)
    cu8 = np.concatenate([np.arange(256, dtype=np.uint8).repeat(2),
                          rng.integers(0, 256, size=4000, dtype=np.uint8)])
    converted(section, str(tmp_path), cu8)
    signed = cu8.astype(np.int16) - 128
    assert np.array_equal(np.fromfile(tmp_path / "capture.cs8", np.int8), signed)
    assert np.array_equal(np.fromfile(tmp_path / "capture.cs16", "<i2"), signed * 256)

    files = {name: (tmp_path / name).read_bytes() for name in ["capture.cs8", "capture.cs16"]}
    r = run_ok(OUT_JS + """
        var f = new IQFile();
        out(f.open("capture.cs8"));
        f.setSampleRate(2048000);
        var n = f.getSampleCount(), b = f.getSamples(n), a = new Float32Array(2 * n);
        b.getSamples(0, a);
        out([n, b.getSampleRate()]);
        out(Array.prototype.slice.call(a));
        """, files=files)
    v = values(r)
    assert v[0] is True and v[1] == [len(cu8) // 2, 2048000]
    assert np.array_equal(np.array(v[2], dtype=np.float32), signed.astype(np.float32) / 128)


def test_the_test_module_plays_the_cs16_with_the_readmes_receiver_line(section, tmp_path):
    line = re.search(r"`(driver=tavextest,file=capture\.cs16[^`]*)`", section.replace("\n", " "))
    assert line, section
    cu8 = np.random.default_rng(6).integers(0, 256, size=2 * 20000, dtype=np.uint8)
    converted(section, str(tmp_path), cu8)
    r = run_ok(OUT_JS + """
        var rx = Soapy.makeDevice({query: "%s"});
        var iq = rx.Capture(4096);
        var a = new Float32Array(2 * iq.getLength());
        iq.getSamples(0, a);
        out([iq.getLength()]);
        out(Array.prototype.slice.call(a));
        """ % line.group(1), folder=str(tmp_path), timeout=60)
    v = values(r)
    assert v[0][0] == 4096, r.err
    # In the receiver's full scale: the .cs16 values over 32767 or 32768.
    got = np.array(v[1], dtype=np.float64) * 32768 / 256
    want = (cu8.astype(np.float64) - 128)[:2 * 4096]
    assert np.allclose(got, want, atol=0.01), (got[:4], want[:4])
