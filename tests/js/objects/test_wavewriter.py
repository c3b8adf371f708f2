"""Script class WaveWriter: files read back by python3-soundfile, its error
texts, re-opening and closing."""
import numpy as np
import soundfile

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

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
        out(w.createWavFile("a.wav", 8000, 0));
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
    a = soundfile.info(tmp_path / "a.wav")
    assert (a.frames, a.channels, a.samplerate) == (500, 1, 48000)
    assert soundfile.info(tmp_path / "b.wav").frames == 500
    assert soundfile.info(tmp_path / "c.wav").frames == 500  # closed at the end of the task
