"""Script class WaveWriter: files read back by python3-soundfile, its error
texts, re-opening and closing, and a missing folder or a full disk (a small
tmpfs in a mount namespace of the test's own) said in one line and
answered false, the samples written before readable everywhere."""
import os
import subprocess
import textwrap
import types
import wave

import numpy as np
import pytest
import soundfile

from namespaces import need_private_mounts
from tavexrun import ERR_TEXT_JS, OUT_JS, TAVEX, Run, emulated, run_ok, values, write_file

PRELUDE = OUT_JS + ERR_TEXT_JS


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


X = (np.random.default_rng(4).uniform(-0.9, 0.9, 500) + 1j * np.linspace(-0.5, 0.5, 500)).astype(np.complex64)


def test_mono_from_float_data_and_stereo_from_iq_data(tmp_path):
    (tmp_path / "x.cf32").write_bytes(X.tobytes())
    r = run("""
        var iq = new IQData(); iq.loadFromFile("x.cf32");
        var m = new WaveWriter();
        out(m.createWavFile("mono.wav", 8000));
        out(m.addSamples(iq.getReal()));
        out(m.addSamples(new FloatData("empty")));
        out(m.close());
        var s = new WaveWriter();
        out(s.createWavFile("stereo.wav", 48000, 2));
        out(s.addSamples(iq));
        out(s.addSamples(iq));
        out(s.addSamples(new IQData()));
        out(s.close());
        out(s.close());
        """, folder=str(tmp_path))
    assert values(r) == [True, True, True, False, True, True, True, True, False, False]
    mono, rate = soundfile.read(tmp_path / "mono.wav", dtype="float32")
    info = soundfile.info(tmp_path / "mono.wav")
    assert (info.frames, info.channels, info.subtype, rate) == (500, 1, "PCM_16", 8000)
    assert np.allclose(mono, X.real, atol=1 / 16000)
    stereo, rate = soundfile.read(tmp_path / "stereo.wav", dtype="float32")
    info = soundfile.info(tmp_path / "stereo.wav")
    assert (info.frames, info.channels, info.subtype, rate) == (1000, 2, "PCM_16", 48000)
    assert np.allclose(stereo[:500, 0], X.real, atol=1 / 16000)
    assert np.allclose(stereo[500:, 1], X.imag, atol=1 / 16000)


def test_errors_reopening_and_two_writers(tmp_path):
    (tmp_path / "x.cf32").write_bytes(X.tobytes())
    r = run("""
        var iq = new IQData(); iq.loadFromFile("x.cf32");
        var w = new WaveWriter();
        err(function () { w.createWavFile("a.wav", 0); });
        err(function () { w.createWavFile("a.wav", -5, 1); });
        err(function () { w.createWavFile("a.wav"); });
        err(function () { w.createWavFile("", 8000); });
        err(function () { w.createWavFile(7, 8000); });
        err(function () { w.createWavFile("a.wav", 8000, 3); });
        err(function () { w.addSamples(iq); });          // no file yet
        out(w.createWavFile("a.wav", 8000, 0));  // no channel: false, no file
        out(w.createWavFile("a.wav", 48000));
        err(function () { w.addSamples(iq); });
        err(function () { w.addSamples(); });
        err(function () { w.addSamples(5); });
        err(function () { w.addSamples(iq, iq); });
        out(w.addSamples(iq.getImag()));
        var other = new WaveWriter();
        out(other.createWavFile("b.wav", 16000, 2));
        err(function () { other.addSamples(iq.getReal()); });
        out(other.addSamples(iq));
        out(w.createWavFile("c.wav", 8000, 1));   // a.wav is closed and complete
        out(w.addSamples(iq.getReal()));
        out(w.createWavFile("no/such/folder/d.wav", 8000));
        err(function () { w.addSamples(iq.getReal()); });
        out(WaveWriter.prototype.close());
        err(function () { WaveWriter.prototype.createWavFile("e.wav", 8000); });
        """, folder=str(tmp_path))
    create = "ERR:WaveWriter::createWavFile( file, sampleRate ) error check parameters."
    stereo = "ERR:WaveWriter::addSamples( data ) a STEREO wav file has to be created first"
    mono = "ERR:WaveWriter::addSamples( data ) a MONO wav file has to be created first"
    bad = "ERR:WaveWriter::addSamples( data ) error check parameters."
    assert values(r) == [create] * 5 + [
        "ERR:WaveWriter::createWavFile( file, sampleRate, channels ) error check parameters.", stereo,
        False, True, stereo, bad, bad, bad, True, True, mono, True, True, True, False, mono, False,
        "ERR:WaveWriter::createWavFile( file, sampleRate ) internal error"]
    assert r.err.count("WaveWriter::createWavFile( file, sampleRate, channels ) 0 channels: no file made\n") == 1
    a = soundfile.info(tmp_path / "a.wav")
    assert (a.frames, a.channels, a.samplerate) == (500, 1, 48000)
    assert soundfile.info(tmp_path / "b.wav").frames == 500
    assert soundfile.info(tmp_path / "c.wav").frames == 500  # closed at the end of the task


# Runs the program with a tmpfs of %(size)d bytes on full/ (filled up first
# when asked), then keeps what full/ listed and its WAV files in saved/.
SMALL_DISK = """
mount -t tmpfs -o size=%(size)d tavex-full full || exit 99
%(fill)s
"$@" > out.txt 2> err.txt
rc=$?
ls full > listing.txt
cp full/*.wav saved/ 2>/dev/null
exit $rc
"""


def on_small_disk(folder, script, size, fill=False):
    """The run of the program on script with a small tmpfs on folder/full."""
    need_private_mounts()
    for d in ("full", "saved"):
        os.makedirs(os.path.join(folder, d))
    write_file(folder, "boot.js", textwrap.dedent(PRELUDE + script))
    shell = SMALL_DISK % {"size": size, "fill": "cat /dev/zero > full/filler 2>/dev/null" if fill else ""}
    run = subprocess.run(["unshare", "-m", "sh", "-c", shell, "sh"] + emulated([TAVEX, "-f", "boot.js"]), cwd=folder,
                         capture_output=True, text=True, timeout=120)
    if run.returncode == 99:
        pytest.skip("no tmpfs can be mounted here (needs root or user namespaces): " + run.stderr)

    def read(name):
        with open(os.path.join(folder, name)) as f:
            return f.read()
    return Run(types.SimpleNamespace(returncode=run.returncode, stdout=read("out.txt"), stderr=read("err.txt")),
               folder)


def test_missing_folder_and_full_disk_at_creation_say_why_and_leave_no_file(tmp_path):
    r = on_small_disk(str(tmp_path), """
        var w = new WaveWriter();
        out(w.createWavFile("missing/a.wav", 8000));
        out(w.createWavFile("full/b.wav", 8000, 2));
        err(function () { w.addSamples(new IQData()); });
        """, 64 << 10, fill=True)
    assert r.rc == 0, r.err
    assert values(r) == [False, False,
                                "ERR:WaveWriter::addSamples( data ) a STEREO wav file has to be created first"]
    said = [l for l in r.err.splitlines() if "WAV" in l]
    assert said == ["\33[43m[ERROR]\33[0m cannot create WAV file missing/a.wav: " + os.strerror(2),
                    "\33[43m[ERROR]\33[0m cannot create WAV file full/b.wav: cannot write its header: "
                    + os.strerror(28)], r.err
    assert (tmp_path / "listing.txt").read_text().split() == ["filler"]


def test_disk_that_fills_while_writing_ends_the_file_readable(tmp_path):
    (tmp_path / "x.cf32").write_bytes(X.tobytes())
    r = on_small_disk(str(tmp_path), """
        var iq = new IQData(); iq.loadFromFile("x.cf32");
        var w = new WaveWriter();
        out(w.createWavFile("full/c.wav", 48000, 2));
        var added = 0;
        while (added < 1000 && w.addSamples(iq)) added++;
        out(added);
        out(w.addSamples(iq));
        out(w.close());
        """, 128 << 10)
    assert r.rc == 0, r.err
    v = values(r)
    # 65 blocks of 500 frames and part of the next fit in 128 KiB.
    assert v == [True, 65, False, False]
    said = [l for l in r.err.splitlines() if "WAV" in l]
    assert said == ["\33[43m[ERROR]\33[0m cannot write WAV file full/c.wav: %s; the recording ends here"
                    % os.strerror(28)], r.err
    path = tmp_path / "saved" / "c.wav"
    frames = (os.path.getsize(path) - 80) // 4
    assert frames > 65 * 500
    got, rate = soundfile.read(path, dtype="float32")
    assert rate == 48000 and len(got) == frames
    want = np.resize(X, frames)
    assert np.allclose(got[:, 0], want.real, atol=1 / 16000) and np.allclose(got[:, 1], want.imag, atol=1 / 16000)
    with wave.open(str(path)) as w:
        assert w.getnframes() == frames
    sox = subprocess.run(["sox", "--i", "-s", str(path)], capture_output=True, text=True, timeout=30)
    assert sox.stdout.strip() == str(frames), sox.stderr
