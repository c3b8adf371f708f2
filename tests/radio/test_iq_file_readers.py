"""The sample file readers seen from outside: files written here by numpy,
soundfile and struct are read through iq_reader_tool, and what it dumps must
equal what was written."""
import json
import os
import struct
import subprocess

import numpy as np
import pytest
import soundfile as sf

BUILD = os.path.join(os.path.dirname(os.environ.get("TAVEX_BIN", "build/app/tavex")), "..")
TOOL = os.environ.get("TAVEX_IQ_READER_TOOL") or os.path.join(BUILD, "tests", "radio", "iq_reader_tool")
READ_RAW = "CpxBlock* FlatIQFileReader::readRaw()"
WIDTH = {0: 8, 1: 4, 2: 2}
DTYPE = {0: np.float32, 1: np.int16, 2: np.int8}


def run(tmp_path, *args):
    """Runs the tool; (result JSON, sample bytes it dumped, its stderr)."""
    out = str(tmp_path / "dump.bin")
    args = [str(a) for a in args]
    # OUT follows the path argument; N, when given, follows OUT.
    args.insert({"flat": 2, "flatall": 3}.get(args[0], 1) + 1, out)
    proc = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    assert lines, proc.stderr
    return json.loads(lines[-1]), open(out, "rb").read(), proc.stderr


def as_c64(raw):
    return np.frombuffer(raw, np.complex64)


# ---------------------------------------------------------------------------
# Headerless CF32 and CS16


@pytest.mark.parametrize("size", [1000, 1001])
def test_cf32_counts_whole_samples_only(tmp_path, size):
    data = np.random.default_rng(size).standard_normal(size // 4 + 1).astype(np.float32).tobytes()[:size]
    path = tmp_path / "raw.cf32"
    path.write_bytes(data)
    want = as_c64(data[:1000])
    res, raw, _ = run(tmp_path, "flat", 0, path, 4096)
    assert res["count"] == 125 and res["reset"] and res["end"] == "null"
    assert [b["length"] for b in res["blocks"]] == [125]
    np.testing.assert_array_equal(as_c64(raw), want)
    res, raw, err = run(tmp_path, "flatall", 0, 0, path)
    assert res["buffer"] and res["aligned"] and res["read"] == 125 and err == ""
    assert res["after"] == "null"  # readAll closes the file
    np.testing.assert_array_equal(as_c64(raw), want)


def test_cs16_scaling_and_extremes(tmp_path):
    values = np.array([32767, -32767, -32768, 0, 1, -1, 16384, 12345], np.int16)
    path = tmp_path / "raw.cs16"
    values.tofile(path)
    want = (values.astype(np.float32) / np.float32(32767.0)).view(np.complex64)
    res, raw, _ = run(tmp_path, "flat", 1, path)
    assert res["count"] == 4
    got = as_c64(raw)
    np.testing.assert_array_equal(got, want)
    assert got[0] == 1.0 - 1.0j
    assert got[1].real < -1.0
    # A CS16 file loaded by a reader made for CF32 and asked for CS16.
    res, raw, _ = run(tmp_path, "flatall", 0, 1, path)
    assert res["count"] == 2 and res["read"] == 4
    np.testing.assert_array_equal(as_c64(raw), want)
    # And the other way: the same 16 bytes as two CF32 samples.
    res, raw, _ = run(tmp_path, "flatall", 1, 0, path)
    assert res["read"] == 2
    np.testing.assert_array_equal(as_c64(raw), np.frombuffer(values.tobytes(), np.complex64))


@pytest.mark.parametrize("fmt", [0, 1])
def test_block_positions_and_stamps(tmp_path, fmt):
    n = 100000
    rng = np.random.default_rng(7)
    if fmt == 0:
        samples = rng.standard_normal(2 * n).astype(np.float32)
        want = samples.view(np.complex64)
    else:
        samples = rng.integers(-32768, 32768, 2 * n, dtype=np.int16)
        want = (samples.astype(np.float32) / np.float32(32767.0)).view(np.complex64)
    path = tmp_path / "big.raw"
    samples.tofile(path)
    res, raw, _ = run(tmp_path, "flat", fmt, path, 65536)
    assert res["count"] == n and res["end"] == "null"
    blocks = res["blocks"]
    assert [(b["length"], b["capacity"], b["timestamp"]) for b in blocks] == [(65536, 65536, 0), (34464, 34464, 65536)]
    for b in blocks:
        assert (b["id"], b["type"], b["channels"], b["from_stream"], b["center"], b["rate"]) == (0, 0, 1, 1, 0, 0)
        assert (b["scale"], b["offset"], b["gps"], b["attributes"], b["aligned"]) == (1.0, 0.0, 0, None, True)
    np.testing.assert_array_equal(as_c64(raw), want)


def test_missing_and_empty_raw_files(tmp_path):
    empty = tmp_path / "empty.raw"
    empty.write_bytes(b"")
    for path in (tmp_path / "absent.raw", empty):
        res, raw, _ = run(tmp_path, "flat", 0, path)
        assert res["count"] == 0 and res["blocks"] == [] and raw == b""
        assert res["reset"] == (path == empty)
        res, raw, _ = run(tmp_path, "flatall", 0, 0, path)
        assert not res["buffer"]


# ---------------------------------------------------------------------------
# WAV


@pytest.mark.parametrize("subtype", ["PCM_16", "FLOAT"])
def test_wav_mono_and_stereo(tmp_path, subtype):
    rng = np.random.default_rng(3)
    for channels in (1, 2):
        frames = 70000
        data = (rng.uniform(-0.9, 0.9, (frames, channels))).astype(np.float32)
        path = tmp_path / ("w%d.wav" % channels)
        sf.write(path, data, 48000, subtype=subtype)
        ref, rate = sf.read(path, dtype="float32", always_2d=True)
        assert rate == 48000
        if subtype == "PCM_16":
            # 16-bit PCM reads as value / 32767, the scale the writers use,
            # not the library's value / 32768.
            pcm, _ = sf.read(path, dtype="int16", always_2d=True)
            ref = pcm.astype(np.float32) / np.float32(32767)
        want = np.empty(frames, np.complex64)
        want.real = ref[:, 0]
        want.imag = ref[:, -1]  # mono: I = Q
        res, raw, err = run(tmp_path, "wave", path, 32768)
        assert err == "" and res["count"] == frames and res["rate"] == 48000 and res["end"] == "null"
        assert [(b["length"], b["timestamp"], b["rate"]) for b in res["blocks"]] == [
            (32768, 0, 48000), (32768, 32768, 48000), (4464, 65536, 48000)]
        np.testing.assert_array_equal(as_c64(raw), want)
        res, raw, _ = run(tmp_path, "waveall", path)
        assert res["buffer"] and res["aligned"]
        np.testing.assert_array_equal(as_c64(raw), want)


def test_wav_with_three_channels_is_refused(tmp_path):
    path = tmp_path / "three.wav"
    sf.write(path, np.zeros((100, 3), np.float32), 8000, subtype="PCM_16")
    res, raw, err = run(tmp_path, "wave", path)
    assert err == "WaveIQFileReader::WaveIQFileReader(char*)() Cannot import file : %s, max 2 channels supported\n" % path
    assert (res["count"], res["rate"], res["reset"], res["blocks"]) == (0, 0, False, [])
    res, raw, _ = run(tmp_path, "waveall", path)
    assert not res["buffer"]


def test_not_a_wav_file(tmp_path):
    path = tmp_path / "noise.wav"
    path.write_bytes(os.urandom(500))
    res, _, _ = run(tmp_path, "wave", path)
    assert (res["count"], res["reset"], res["blocks"]) == (0, False, [])


# ---------------------------------------------------------------------------
# Serialised block records

HEAD = struct.Struct("<iqqqIHBffBdddi")
assert HEAD.size == 72


def record(samples, type_=0, channels=1, text=None, length=None, magic=(1, 2), stamp=1700000000123,
           centre=433920000, rate=250000, scale=1.0, offset=0.0, gps=(1, 48.5, 2.25, 35.0)):
    payload = np.asarray(samples, DTYPE[type_]).tobytes()
    if length is None:
        length = len(payload) // WIDTH[type_] // channels
    head = HEAD.pack(magic[0], centre, stamp, rate, length, channels, type_, scale, offset, gps[0], gps[1], gps[2],
                     gps[3], magic[1])
    tail = struct.pack("<I", len(text)) + text + b"\0" if text else struct.pack("<I", 0)
    return head + payload + tail


def test_records_read_back_with_their_metadata(tmp_path):
    recs = [
        (record(np.arange(8, dtype=np.float32), 0, 1, b"abc"), 0, 1, "abc"),
        (record(np.arange(-12, 12, dtype=np.int16), 1, 3, scale=32767.0, offset=0.5, gps=(0, 0, 0, 0)), 1, 3, None),
        (record(np.arange(-8, 8, dtype=np.int8), 2, 2, b'{"k":1}', scale=127.0), 2, 2, '{"k":1}'),
        (record([], 0, 1), 0, 1, None),
    ]
    path = tmp_path / "recs.sdr"
    path.write_bytes(b"".join(r[0] for r in recs))
    # One record per nextBlock, whatever n: the last one has no samples and ends the stream.
    res, raw, err = run(tmp_path, "flat", 2, path, 1)
    assert err == "" and res["count"] == 1 and res["end"] == "empty"
    assert len(res["blocks"]) == 4
    at = 0
    for (bytes_, type_, ch, text), b in zip(recs, res["blocks"]):
        length = (len(bytes_) - 72 - 4 - (len(text) + 1 if text else 0)) // WIDTH[type_] // ch
        assert (b["type"], b["channels"], b["length"], b["capacity"], b["attributes"]) == (type_, ch, length, length, text)
        assert (b["id"], b["from_stream"], b["timestamp"], b["center"], b["rate"]) == (0, 0, 1700000000123, 433920000, 250000)
        n = length * ch * WIDTH[type_]
        assert raw[at:at + n] == bytes_[72:72 + n]
        at += n
    assert res["blocks"][1]["scale"] == 32767.0 and res["blocks"][1]["offset"] == 0.5
    assert (res["blocks"][0]["gps"], res["blocks"][0]["lat"], res["blocks"][0]["lon"], res["blocks"][0]["alt"]) == (1, 48.5, 2.25, 35.0)
    assert res["blocks"][1]["gps"] == 0


def truncation_points(rec, type_, text_len):
    """(cut length, expected message number or None for a silent end)."""
    ends = [12, 20, 28, 32, 34, 35, 39, 43, 44, 52, 60, 68, 72]
    payload_end = len(rec) - 4 - (text_len + 1 if text_len else 0)
    for cut in range(1, len(rec)):
        if cut < 4:
            yield cut, None
        elif cut < 72:
            yield cut, next(i + 1 for i, e in enumerate(ends) if e > cut)
        elif cut < payload_end:
            yield cut, 14 + type_
        elif cut < payload_end + 4:
            yield cut, 17
        elif cut < payload_end + 4 + text_len:
            yield cut, 18


@pytest.mark.parametrize("type_", [0, 1, 2])
def test_every_truncation_point_names_its_field_and_ends_the_stream(tmp_path, type_):
    good = record(np.arange(4, dtype=DTYPE[type_]), type_, 1, b"one")
    cut_rec = record(np.arange(6, dtype=DTYPE[type_]), type_, 1, b"xy")
    points = list(truncation_points(cut_rec, type_, 2))
    assert {n for _, n in points} == set(range(1, 14)) | {None, 14 + type_, 17, 18}
    path = tmp_path / "cut.sdr"
    for cut, number in points:
        path.write_bytes(good + cut_rec[:cut])
        res, _, err = run(tmp_path, "flat", 2, path)
        assert [b["attributes"] for b in res["blocks"]] == ["one"], cut
        assert res["end"] == "null"
        assert err == ("" if number is None else "%s data too short #%d\n" % (READ_RAW, number)), cut
    # Cut after the text, before its zero byte: the record is whole.
    path.write_bytes(good + cut_rec[:-1])
    res, _, err = run(tmp_path, "flat", 2, path)
    assert err == "" and [b["attributes"] for b in res["blocks"]] == ["one", "xy"]


def patched(rec, offset, byte):
    return rec[:offset] + bytes([byte]) + rec[offset + 1:]


def test_refused_records_end_the_stream_with_one_line(tmp_path):
    good = record(np.arange(4, dtype=np.float32), 0, 1, b"ok")
    cases = [
        (record([1, 2], 0, magic=(7, 2)), "Version magic not valid"),
        (record([1, 2], 0, magic=(1, 3)), "Version magic #2 not valid"),
        (patched(record([1, 2], 0), 34, 3), "sample type 3 not valid (0 CF32, 1 CS16, 2 CS8)"),
        (record([1, 2], 0, channels=0, length=1), "channel count 0 not valid (1 to 16)"),
        (record([1, 2] * 17, 0, channels=17, length=1), "channel count 17 not valid (1 to 16)"),
        (record([1, 2], 0, length=0x80000000), "length 2147483648 not valid"),
        # 2^31-1 samples x 16 channels x 8 bytes: far past what may be allocated.
        (record([1, 2], 0, channels=16, length=0x7FFFFFFF), "length 2147483647 not valid"),
        # Fits in memory but not in the file: cut short, nothing allocated for it.
        (record([1, 2], 0, length=50000000), "data too short #14"),
    ]
    path = tmp_path / "bad.sdr"
    for bad, line in cases:
        path.write_bytes(good + bad + good)
        res, _, err = run(tmp_path, "flat", 2, path)
        assert err == "%s %s\n" % (READ_RAW, line)
        assert [b["attributes"] for b in res["blocks"]] == ["ok"] and res["end"] == "null"


# ---------------------------------------------------------------------------
# Block-structured recordings (54-byte headers)

RF = struct.Struct("<Idffii4I6Bi")
assert RF.size == 54


def rf_block(samples, centre=100e6, offset=0.0, rate=2.048e6, version=0, fmt=2, count=None):
    samples = np.asarray(samples, np.complex64)
    count = len(samples) if count is None else count
    return RF.pack(version, centre, offset, rate, 77, fmt, 1, 2, 3, 4, 9, 8, 7, 6, 5, 4, count) + samples.tobytes()


def rf_samples(n, seed):
    return np.random.default_rng(seed).standard_normal(2 * n).astype(np.float32).view(np.complex64)


def test_recording_with_metadata_and_a_payload_cut_short(tmp_path):
    a, b, c = rf_samples(100, 1), rf_samples(50, 2), rf_samples(40, 3)
    meta = RF.pack(1, 1.0, 2.0, 3.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10) + b"metadata!!"
    cut = rf_block(c)[:54 + 8 * 25 + 3]  # 25 whole samples and 3 bytes
    path = tmp_path / "rec.rf"
    path.write_bytes(meta + rf_block(a, 433.9e6, 1500.5, 1e6) + rf_block(b, 1e9) + cut)
    res, raw, err = run(tmp_path, "rf", path)
    assert err == ""
    # the cut block holds what its bytes fill: 25 samples and the one cut short
    assert (res["first"], res["total"]) == (100, 176)
    assert res["center"] == 433.9e6 + np.float32(1500.5) and res["offset"] == 1500.5 and res["rate"] == 1e6
    assert res["buffer"] and res["aligned"]
    got = as_c64(raw)
    np.testing.assert_array_equal(got[:150], np.concatenate([a, b]))
    np.testing.assert_array_equal(got[150:175], c[:25])
    assert len(got) == 176 and not got[175:].any()  # the sample cut short (3 stray bytes) is zero


def test_recording_without_metadata(tmp_path):
    a = rf_samples(64, 4)
    path = tmp_path / "plain.rf"
    # The version of later headers is not examined.
    path.write_bytes(rf_block(a[:32], 145e6, -20.0, 48000) + rf_block(a[32:], version=1))
    res, raw, _ = run(tmp_path, "rf", path)
    assert (res["first"], res["total"], res["version"]) == (32, 64, 0)
    assert res["center"] == 145e6 - 20.0 and res["rate"] == 48000
    np.testing.assert_array_equal(as_c64(raw), a)


def test_header_of_another_format_ends_the_recording(tmp_path):
    a = rf_samples(30, 5)
    other = rf_block(rf_samples(10, 6), fmt=1)
    path = tmp_path / "mixed.rf"
    path.write_bytes(rf_block(a) + other + rf_block(a))
    res, raw, _ = run(tmp_path, "rf", path)
    assert res["total"] == 30
    np.testing.assert_array_equal(as_c64(raw), a)
    # A first block of another format gives nothing at all.
    path.write_bytes(other + rf_block(a))
    res, raw, _ = run(tmp_path, "rf", path)
    assert (res["first"], res["total"], res["buffer"]) == (0, 0, False)


@pytest.mark.parametrize("content", [b"", b"short", RF.pack(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10) + b"meta"])
def test_recordings_without_a_sample_block(tmp_path, content):
    path = tmp_path / "none.rf"
    path.write_bytes(content)
    res, raw, _ = run(tmp_path, "rf", path)
    assert (res["first"], res["total"], res["buffer"]) == (0, 0, False) and raw == b""
