"""Sample file writers against numpy, python3-soundfile and soxi: known blocks
go through the writers (iq_write_tool) and the files are read back here."""
import fcntl
import os
import struct
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

RATE = 250000


def tool():
    t = os.environ.get("TAVEX_IQWRITE")
    if t:
        return t
    return str(Path(os.environ["TAVEX_BIN"]).resolve().parent.parent / "tests" / "radio" / "iq_write_tool")


def write(tmp_path, fmt, intype, data, per_block, channels=1, channel=0, extra=(), out=None, timeout=60):
    src = tmp_path / f"in.{intype}"
    data.tofile(src)
    out = out or tmp_path / f"out.{fmt}"
    run = subprocess.run([tool(), fmt, intype, str(src), str(out), str(per_block), str(channels), str(channel),
                          str(RATE), *extra], capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stderr
    return out, run.stderr


def blocks_channel(values, per_block, channels, channel):
    """The values (I/Q interleaved) of one channel of every block in order."""
    iq = values.reshape(-1, 2)
    per = len(iq) // channels
    parts, at = [], 0
    while at < per:
        n = min(per_block, per - at)
        blk = iq[at * channels:(at + n) * channels]
        parts.append(blk[channel * n:(channel + 1) * n])
        at += n
    return np.concatenate(parts).reshape(-1)


def cf32_input(n, channels):
    rng = np.random.default_rng(n)
    x = rng.uniform(-1.6, 1.6, 2 * n * channels).astype(np.float32)
    x[:6] = [np.nan, 1.0, -1.0, 0.5, -0.5, 1e9]
    return x


def cs16_input(n, channels):
    rng = np.random.default_rng(n + 1)
    x = rng.integers(-32768, 32768, 2 * n * channels).astype(np.int16)
    x[:4] = [-32768, 32767, -255, 255]
    return x


def clip_trunc(x, full):
    y = np.trunc(np.nan_to_num(x, nan=0.0) * np.float32(full))
    return np.clip(y, -full, full)


CASES = [
    # (format, input type, channels, channel, options)
    pytest.param("cs16", "cf32", 1, 0, (), id="cf32-to-cs16"),
    pytest.param("cs8", "cf32", 1, 0, (), id="cf32-to-cs8"),
    pytest.param("cf32", "cf32", 2, 1, (), id="cf32-second-channel"),
    pytest.param("cs16", "cs16", 3, 2, (), id="cs16-third-channel"),
    pytest.param("cs8", "cs16", 1, 0, (), id="cs16-to-cs8"),
    pytest.param("cf32", "cs16", 1, 0, ("--scale=32767",), id="cs16-to-cf32"),
    pytest.param("cf32", "cs16", 2, 0, ("--scale=2048", "--offset=-20"), id="cs16-to-cf32-scale-offset"),
]


@pytest.mark.parametrize("fmt,intype,channels,channel,opts", CASES)
def test_raw_files_match_numpy(tmp_path, fmt, intype, channels, channel, opts):
    n, per_block = 4500, 1000  # five blocks, the last shorter
    data = cf32_input(n, channels) if intype == "cf32" else cs16_input(n, channels)
    out, err = write(tmp_path, fmt, intype, data, per_block, channels, channel, opts)
    assert err == ""
    x = blocks_channel(data, per_block, channels, channel)
    if fmt == "cs16":
        got = np.fromfile(out, dtype="<i2")
        want = x if intype == "cs16" else clip_trunc(x, 32767)
        np.testing.assert_array_equal(got, want)
    elif fmt == "cs8":
        got = np.fromfile(out, dtype="i1")
        want = clip_trunc(x, 127) if intype == "cf32" else np.trunc(x.astype(np.float64) / 256)
        np.testing.assert_array_equal(got, want)
    else:
        got = np.fromfile(out, dtype="<f4")
        if intype == "cf32":
            np.testing.assert_array_equal(got, x)
        else:
            o = dict(a.split("=")[0:2] for a in (s.lstrip("-") for s in opts))
            scale, offset = float(o["scale"]), float(o.get("offset", 0))
            want = (x.astype(np.float64) - offset) / scale
            np.testing.assert_allclose(got, want, rtol=2.4e-7, atol=0)


def parse_records(raw):
    """Records of the serialised block layout, read with struct alone."""
    out, at = [], 0
    while at < len(raw):
        (m1, freq, stamp, rate, length, channels, typ, scale, offset, fix, lat, lon, alt,
         m2) = struct.unpack_from("<iqqqIHBffBdddi", raw, at)
        assert (m1, m2) == (1, 2)
        at += 72
        width = {0: 8, 1: 4, 2: 2}[typ]
        payload = raw[at:at + length * channels * width]
        at += len(payload)
        (tlen,) = struct.unpack_from("<I", raw, at)
        at += 4
        text = raw[at:at + tlen]
        at += tlen + (1 if tlen else 0)
        if tlen:
            assert raw[at - 1] == 0
        out.append(dict(freq=freq, rate=rate, length=length, channels=channels, type=typ, scale=scale,
                        payload=payload, text=text))
    assert at == len(raw)
    return out


def test_records_keep_blocks_and_an_empty_text(tmp_path):
    data = cs16_input(300, 2)
    out, _ = write(tmp_path, "record", "cs16", data, 100, channels=2, channel=5,
                   extra=("--scale=32767", "--attr=", "--attr=name=second"))
    recs = parse_records(out.read_bytes())
    assert len(recs) == 3
    assert [r["text"] for r in recs] == [b"", b"name=second", b""]
    assert [r["freq"] for r in recs] == [100000000, 100000001, 100000002]
    for k, r in enumerate(recs):
        assert (r["length"], r["channels"], r["type"], r["rate"], r["scale"]) == (100, 2, 1, RATE, 32767.0)
        assert r["payload"] == data[k * 400:(k + 1) * 400].tobytes()


@pytest.mark.parametrize("intype,channel", [("cs16", 0), ("cs16", 1), ("cf32", 1)])
def test_wav_files(tmp_path, intype, channel):
    n, per_block = 3000, 512
    data = cf32_input(n, 2) if intype == "cf32" else cs16_input(n, 2)
    out, _ = write(tmp_path, "wav", intype, data, per_block, channels=2, channel=channel)
    got, rate = soundfile.read(str(out), dtype="int16")
    assert rate == RATE
    assert got.shape == (n, 2)
    x = blocks_channel(data, per_block, 2, channel)
    if intype == "cs16":
        np.testing.assert_array_equal(got.reshape(-1), x)
    else:
        # x * 32767 to the nearest, saturating: the scale of the 16-bit
        # receivers and readers.
        want = np.clip(np.rint(np.nan_to_num(x.astype(np.float32)) * np.float32(32767)), -32768, 32767)
        np.testing.assert_array_equal(got.reshape(-1), want)
    info = soundfile.info(str(out))
    assert info.subtype == "PCM_16"
    for opt, want in (("-c", "2"), ("-b", "16"), ("-r", str(RATE))):
        soxi = subprocess.run(["soxi", opt, str(out)], capture_output=True, text=True, timeout=30)
        assert soxi.stdout.strip() == want, soxi.stderr


def test_slow_reader_on_a_named_pipe_gets_every_byte(tmp_path):
    """40000 bytes through a pipe of 16 KiB read slowly: all arrive in order
    and no read gets more than the pipe holds. (Which chunks the writer uses
    is checked by the native tests; a read cannot show it.)"""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # Opened read-write the pipe exists before the writer comes, with its size set.
    fd = os.open(fifo, os.O_RDWR)
    try:
        assert fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 16384) == 16384
        data = cs16_input(10000, 1)
        src = tmp_path / "in.cs16"
        data.tofile(src)
        proc = subprocess.Popen([tool(), "cs16", "cs16", str(src), str(fifo), "4000", "1", "0", str(RATE)],
                                stderr=subprocess.PIPE)
        got, sizes = bytearray(), []
        deadline = time.monotonic() + 30
        while len(got) < 40000 and time.monotonic() < deadline:
            time.sleep(0.02)
            os.set_blocking(fd, False)
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            sizes.append(len(chunk))
            got += chunk
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
        assert bytes(got) == data.tobytes()
        assert max(sizes) <= 16384
        assert len(sizes) >= 3
    finally:
        os.close(fd)
