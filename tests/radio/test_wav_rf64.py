"""16-bit WAV recordings of the queue writer: below the RIFF limit the file is
the library's own WAV byte for byte; made RF64 (as a recording past 4 GiB is
when it is closed) it reads whole in sox, libsndfile, numpy and our reader.
The 4 GiB recording itself is test_wav_past_4gib.py."""
import os
import subprocess
import wave

import numpy as np
import pytest
import soundfile as sf

import wavfiles

RATE = 250000
READER = os.environ.get("TAVEX_IQ_READER_TOOL") or os.path.join(
    os.path.dirname(os.environ.get("TAVEX_BIN", "build/app/tavex")), "..", "tests", "radio", "iq_reader_tool")


def write_wav(tmp_path, frames, extra=()):
    data = np.random.default_rng(frames).integers(-32768, 32768, 2 * frames).astype(np.int16)
    data[:4] = [-32768, 32767, 0, -1]
    src, out = tmp_path / "in.cs16", tmp_path / "out.wav"
    data.tofile(src)
    run = subprocess.run([wavfiles.write_tool(), "wav", "cs16", str(src), str(out), "1000", "1", "0", str(RATE),
                          *extra], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return data, out


def test_small_recording_is_the_librarys_wav(tmp_path):
    data, out = write_wav(tmp_path, 4500)
    ref = tmp_path / "ref.wav"
    sf.write(ref, data.reshape(-1, 2), RATE, subtype="PCM_16", format="WAV")
    assert out.read_bytes() == ref.read_bytes()
    assert wavfiles.header(out)[0] == b"RIFF"
    with wave.open(str(out)) as w:
        assert (w.getnframes(), w.getnchannels(), w.getframerate()) == (4500, 2, RATE)
        assert w.readframes(4500) == data.tobytes()


@pytest.mark.parametrize("room", ["insert", "move"])
def test_rf64_reads_whole_everywhere(tmp_path, room):
    frames = 4500
    data, out = write_wav(tmp_path, frames, (f"--rf64={room}",))
    kind, fmt, at, size, ds64 = wavfiles.header(out)
    assert kind == b"RF64" and fmt[:3] == (1, 2, RATE) and fmt[5] == 16
    assert size == 4 * frames and ds64[1:] == (4 * frames, frames)
    assert at == (80 if room == "move" else os.path.getsize(out) - 4 * frames)
    np.testing.assert_array_equal(np.fromfile(out, "<i2", offset=at), data)

    info = sf.info(str(out))
    assert (info.format, info.frames, info.channels, info.samplerate) == ("RF64", frames, 2, RATE)
    np.testing.assert_array_equal(sf.read(str(out), dtype="int16")[0].reshape(-1), data)

    sox = subprocess.run(["sox", str(out), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"],
                         capture_output=True, timeout=60)
    assert sox.returncode == 0, sox.stderr
    np.testing.assert_array_equal(np.frombuffer(sox.stdout, "<i2"), data)
    soxi = subprocess.run(["sox", "--i", "-s", str(out)], capture_output=True, text=True, timeout=60)
    assert soxi.stdout.strip() == str(frames), soxi.stderr

    dump = tmp_path / "dump.bin"
    ours = subprocess.run([READER, "wave", str(out), str(dump), "100000"], capture_output=True, text=True,
                          timeout=60)
    assert ours.returncode == 0 and ours.stderr == "", ours.stderr
    np.testing.assert_array_equal(np.fromfile(dump, np.float32), data.astype(np.float32) / np.float32(32767))
