"""16-bit WAV recordings of the queue writer: below the RIFF limit the file is
the library's own WAV with 36 bytes of room for the RF64 header in front of
its fmt chunk (a LIST chunk naming the software), which every reader skips,
direwolf's atest too; files made RF64 by earlier versions (a block inserted in front, or
the samples moved back) read whole in sox, libsndfile, numpy and our
reader. The 4 GiB recording itself is test_wav_past_4gib.py; hard ends and
full disks past 4 GiB are test_wav_hard_end.py."""
import os
import struct
import subprocess
import wave

import numpy as np
import pytest
import soundfile as sf

import wavfiles

RATE = 250000
READER = os.environ.get("TAVEX_IQ_READER_TOOL") or os.path.join(
    os.path.dirname(os.environ.get("TAVEX_BIN", "build/app/tavex")), "..", "tests", "radio", "iq_reader_tool")


def write_wav(tmp_path, frames):
    data = np.random.default_rng(frames).integers(-32768, 32768, 2 * frames).astype(np.int16)
    data[:4] = [-32768, 32767, 0, -1]
    src, out = tmp_path / "in.cs16", tmp_path / "out.wav"
    data.tofile(src)
    run = subprocess.run([wavfiles.write_tool(), "wav", "cs16", str(src), str(out), "1000", "1", "0", str(RATE)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return data, out


def test_small_recording_is_the_librarys_wav_with_room_for_rf64(tmp_path):
    data, out = write_wav(tmp_path, 4500)
    ref = tmp_path / "ref.wav"
    sf.write(ref, data.reshape(-1, 2), RATE, subtype="PCM_16", format="WAV")
    got, want = out.read_bytes(), ref.read_bytes()
    # RIFF, its size (36 bytes larger) and WAVE, the room, then the fmt and
    # data chunks as the library writes them.
    assert got[:4] == want[:4] and got[8:12] == want[8:12]
    assert struct.unpack("<I", got[4:8])[0] == struct.unpack("<I", want[4:8])[0] + 36
    assert got[12:48] == b"LIST" + struct.pack("<I", 28) + b"INFOISFT" + struct.pack("<I", 16) + b"tavex" + bytes(11)
    assert got[48:] == want[12:]
    assert wavfiles.header(out)[:4] == (b"RIFF", (1, 2, RATE, RATE * 4, 4, 16), 80, 4 * 4500)
    with wave.open(str(out)) as w:
        assert (w.getnframes(), w.getnchannels(), w.getframerate()) == (4500, 2, RATE)
        assert w.readframes(4500) == data.tobytes()


def earlier_rf64(riff, room):
    """An earlier version's RF64 file from a 44-byte RIFF file: a 4096-byte
    block inserted in front (a JUNK chunk fills it), or the samples moved
    back by the 36 bytes of the ds64 chunk."""
    assert riff[:4] == b"RIFF" and riff[36:40] == b"data"
    samples, fmt = riff[44:], riff[20:36]
    length = 4096 + 44 if room == "insert" else 80
    head = b"RF64" + b"\xff" * 4 + b"WAVE" + b"ds64" + struct.pack("<I", 28)
    head += struct.pack("<QQQI", length + len(samples) - 8, len(samples), len(samples) // 4, 0)
    head += b"fmt " + struct.pack("<I", 16) + fmt
    if length > 80:
        head += b"JUNK" + struct.pack("<I", length - 88) + bytes(length - 88)
    return head + b"data" + b"\xff" * 4 + samples


@pytest.mark.parametrize("room", ["insert", "move"])
def test_earlier_rf64_reads_whole_everywhere(tmp_path, room):
    frames = 4500
    data = np.random.default_rng(frames).integers(-32768, 32768, 2 * frames).astype(np.int16)
    ref = tmp_path / "ref.wav"
    sf.write(ref, data.reshape(-1, 2), RATE, subtype="PCM_16", format="WAV")
    out = tmp_path / "out.wav"
    out.write_bytes(earlier_rf64(ref.read_bytes(), room))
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
