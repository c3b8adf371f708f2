"""Script class IQFile against numpy and python3-soundfile: every format it
reads, the stamps of its blocks, its edge cases and files that change under it."""
import io
import os
import re
import struct
import subprocess
import time

import numpy as np
import pytest
import soundfile

from tavexrun import ERR_TEXT_JS, OUT_JS, TAVEX, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function samples(iq) {
    var n = iq.getLength(), a = new Float32Array(2 * n);
    iq.getSamples(0, a);
    return Array.prototype.slice.call(a);
}
"""


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def wav(data, rate, subtype):
    buf = io.BytesIO()
    soundfile.write(buf, data, rate, format="WAV", subtype=subtype)
    return buf.getvalue()


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def wav_with_list(frames, rate):
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 4, 4, 16)
    body = b"WAVE" + chunk(b"fmt ", fmt) + chunk(b"LIST", b"INFOISFT\x05\0\0\0tavex") + chunk(b"data", frames.tobytes())
    return b"RIFF" + struct.pack("<I", len(body)) + body


N = 1000
RNG = np.random.default_rng(11)
I16 = RNG.integers(-32768, 32767, size=(N, 2), dtype=np.int16)
I32 = RNG.integers(-2 ** 31, 2 ** 31 - 1, size=(N, 2), dtype=np.int32)
F32 = RNG.uniform(-1, 1, size=(N, 2)).astype(np.float32)
I8 = RNG.integers(-128, 127, size=(N, 2), dtype=np.int8)
U8_AS_I16 = (RNG.integers(-128, 127, size=(N, 2)) * 256).astype(np.int16)

CASES = [
    # name, content, expected samples (N x 2, float32), rate
    ("a.cf32", F32.tobytes(), F32, 1),
    ("a.cs16", I16.tobytes(), I16 * np.float32(2 ** -15), 1),
    ("a.cs8", I8.tobytes(), I8 * np.float32(2 ** -7), 1),
    ("u8.wav", wav(U8_AS_I16, 8000, "PCM_U8"), (U8_AS_I16 // 256) * np.float32(2 ** -7), 8000),
    ("s16.wav", wav(I16, 22050, "PCM_16"), I16 * np.float32(2 ** -15), 22050),
    ("s32.wav", wav(I32, 44100, "PCM_32"), (I32.astype(np.float64) * 2 ** -31).astype(np.float32), 44100),
    ("f.wav", wav(F32, 96000, "FLOAT"), F32, 96000),
    ("list.wav", wav_with_list(I16, 12000), I16 * np.float32(2 ** -15), 12000),
]


@pytest.mark.parametrize("name,content,want,rate", CASES, ids=[c[0] for c in CASES])
def test_formats_samples_and_stamps(name, content, want, rate):
    r = run("""
        var f = new IQFile();
        out(f.open("%s"));
        out([f.getSampleCount(), f.getSampleRate()]);
        f.setStartTimestamp(1700000000000);
        f.setCenterFreq(100.5);
        var a = f.getSamples(600), b = f.getSamples(600), c = f.getSamples(600);
        out([a.getLength(), b.getLength(), c.getLength(), f.getOffset()]);
        out(samples(a).concat(samples(b)));
        out([a.getTimestamp(), b.getTimestamp(), b.getCenterFrequency(), b.getSampleRate()]);
        var all = f.getSampleRange(0, f.getSampleCount());
        out([all.getLength(), f.getOffset()]);
        """ % name, files={name: content})
    v = values(r)
    assert v[0] is True
    assert v[1] == [N, rate]
    assert v[2] == [600, 400, 0, N]
    assert np.array_equal(np.array(v[3], dtype=np.float32), want.reshape(-1))
    assert v[4] == [1700000000000, 1700000000000 + int(600 * 1000 / rate), 100.5, rate]
    assert v[5] == [N, N]  # the range reaching the end includes the last sample
    if name.endswith(".wav"):
        assert "File is a RIFF file" in r.out


def test_edge_cases_and_errors():
    mono = wav(I16[:, 0].copy(), 8000, "PCM_16")
    b24 = wav(I16, 8000, "PCM_24")
    r = run("""
        var f = new IQFile();
        out([f.open("mono.wav"), f.open("b24.wav"), f.open("missing.cs16"), f.open("x.bin")]);
        out([f.getSampleCount(), f.getSamples(10).getLength(), f.getSampleRange(0, 5).getLength()]);
        out(f.open("x.cs16"));
        f.setSampleRate(1000);
        f.setStartTimestamp(5000);
        out([f.goto(1000), f.getSamples(5).getLength(), f.goto(1001), f.goto(-1), f.getOffset()]);
        out([f.goto(500), f.getSamples(1).getTimestamp(), f.getSampleRange(5, 5).getLength()]);
        out([f.getSamples(-1).getLength(), f.getOffset()]);
        f.setSampleRate(0);
        out(f.getSampleRange(7, 8).getTimestamp());
        err(function () { f.open(); });
        err(function () { f.open(""); });
        err(function () { f.open(7); });
        err(function () { f.goto(); });
        err(function () { f.getSamples(); });
        err(function () { f.getSampleRange(1); });
        err(function () { f.setCenterFreq(); });
        err(function () { f.setSampleRate(1, 2); });
        err(function () { f.setStartTimestamp(); });
        err(function () { IQFile(); });
        """, files={"mono.wav": mono, "b24.wav": b24, "x.cs16": I16.tobytes(), "x.bin": b"1234"})
    v = values(r)
    assert v[0] == [False] * 4
    assert v[1] == [0, 0, 0]
    assert v[2] is True
    assert v[3] == [True, 0, False, False, 1000]
    assert v[4] == [True, 5500, 0]
    assert v[5] == [499, 1000]
    assert v[6] == 7
    assert v[7:16] == ["ERR:Runtime Error IQFile::open( filename ) needs filename parameter",
                       "ERR:Runtime Error IQFile::open( filename ) needs a non-empty filename parameter",
                       "ERR:Runtime Error IQFile::open( filename ) needs a non-empty filename parameter",
                       "ERR:Runtime Error IQFile::goto( position ) needs position parameter",
                       "ERR:Runtime Error IQFile::getSamples( count ) needs count parameter",
                       "ERR:Runtime Error IQFile::getSamples(  from, to  ) needs two parameters",
                       "ERR:Runtime Error IQFile::setCenterFreq( center_MHz ) needs center_MHz parameter",
                       "ERR:Runtime Error IQFile::setSampleRate( rate_Hz ) needs rate_Hz parameter",
                       "ERR:Runtime Error IQFile::setStartTimestamp( t0_epoch ) needs t0_epoch parameter"]
    assert v[16].startswith("ERR:TypeError")
    assert "Only stereo files are supported." in r.err
    assert "Could not open file [b24.wav] ; format not handled" in r.err
    assert "Could not open file [missing.cs16]" in r.err
    assert "Could not open file [x.bin] ; format not handled" in r.err


def test_sparse_file_over_eight_gib(tmp_path):
    size = (8 << 30) + 4096
    path = tmp_path / "big.cs8"
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - 4)
        f.write(bytes([1, 2, 0xfd, 0x80]))
    r = run("""
        var f = new IQFile();
        out(f.open("big.cs8"));
        var n = f.getSampleCount();
        out(n);
        out(samples(f.getSampleRange(n - 2, n)));
        out(f.goto(n - 1));
        out(samples(f.getSamples(10)));
        """, folder=str(tmp_path))
    n = size // 2
    assert values(r) == [True, n, [1 / 128, 2 / 128, -3 / 128, -1.0], True, [-3 / 128, -1.0]]


def test_file_truncated_after_open(tmp_path):
    (tmp_path / "t.cf32").write_bytes(F32.tobytes())
    (tmp_path / "boot.js").write_text(PRELUDE + """
        var f = new IQFile();
        out(f.open("t.cf32"));
        var go = new IQFile();
        while (!go.open("go.cs8")) sleep(10);
        var a = f.getSamples(800);
        out([a.getLength(), f.getOffset()]);
        out(f.getSampleRange(0, 1000).getLength());
        out(f.getSampleRange(500, 600).getLength());
        """)
    p = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            if not line or line.startswith("(boot:0)> true"):
                break
        os.truncate(tmp_path / "t.cf32", 300 * 8 + 3)  # 300 samples and a partial one
        (tmp_path / "go.cs8").write_bytes(b"\0\0")
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
    assert p.returncode == 0, err
    lines = [l[len("(boot:0)> "):] for l in out.splitlines() if l.startswith("(boot:0)> ")]
    assert lines == ["[300,300]", "300", "0"]


# Files a script opens in a loop, and the lines one open of each says.
LOOPED = [
    ("s.wav", wav(I16, 48000, "PCM_16"), ["File is a RIFF file, 16 bits resolution,sample rate is 48000 Hz"]),
    ("missing.cs16", None, ["Could not open file [missing.cs16]"]),
    ("notes.txt", b"a text file, not samples\n" * 8, ["Could not open file [notes.txt] ; format not handled"]),
    ("mono.wav", wav(I16[:, 0].copy(), 8000, "PCM_16"),
     ["File is a RIFF file, 16 bits resolution,sample rate is 8000 Hz", "Only stereo files are supported."]),
]


@pytest.mark.parametrize("name,content,says", LOOPED, ids=[c[0] for c in LOOPED])
def test_open_in_a_loop_says_each_line_once_then_counts_the_repeats(tmp_path, name, content, says):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    r = run("""
        var f = new IQFile(), n = 0, t0 = Date.now();
        // A few thousand calls, or what 3 s allow; 30 at least, on a busy machine too.
        while (n < 3000 && (Date.now() - t0 < 3000 || n < 30) && Date.now() - t0 < 20000) {
            f.open("%s");
            n++;
        }
        out(n);
        out(f.open("other.cs16"));
        """ % name, folder=str(tmp_path), timeout=60)
    calls = values(r)[0]
    assert calls >= 30 and values(r)[1] is False
    lines = (r.out + r.err).splitlines()
    for text in says:
        said = [l for l in lines if l.startswith(text)]
        assert said and "more like this" not in said[0], "\n".join(lines[:40])
        # A success once, a failure as a person trying by hand sees it (5),
        # then one line a window; the count of the rest comes with the last.
        assert len(said) <= (3 if text.startswith("File is") else 7), "\n".join(said[:40])
        held = sum(int(n) for n in re.findall(r" \[(\d+) more like this since [\d:]+\]$", "\n".join(said), re.M))
        assert calls <= len(said) + held <= calls + 1, "\n".join(said)
    # Another file is named at once.
    assert "Could not open file [other.cs16]" in r.err
