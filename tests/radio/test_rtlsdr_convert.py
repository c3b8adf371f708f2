"""The RTL-SDR driver's stream conversion against numpy: a byte file goes
through the driver over the librtlsdr seam (rtlsdr_stream_dump) and every
int16 value must equal numpy's astype(int16) - 127 of the same bytes, the
first buffer being skipped; block metadata must follow the sample count."""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest


def dump_tool():
    tool = os.environ.get("TAVEX_RTLDUMP")
    if tool:
        return tool
    # Beside the tests of the build tree the program belongs to.
    return str(Path(os.environ["TAVEX_BIN"]).resolve().parent.parent / "tests" / "radio" / "rtlsdr_stream_dump")


CASES = [
    # (bytes, buffer bytes, rate)
    pytest.param(262144 * 6, 262144, 1000000, id="default-buffers"),
    pytest.param(4096 * 5 + 1001, 4096, 2400000, id="short-odd-last-buffer"),
    pytest.param(512 * 9, 512, 250000, id="small-buffers-low-rate"),
]


@pytest.mark.parametrize("size,buf,rate", CASES)
def test_stream_matches_numpy(tmp_path, size, buf, rate):
    rng = np.random.default_rng(size)
    raw = rng.integers(0, 256, size, dtype=np.uint8)
    raw[:2] = (0, 255)  # both ends of the range, in the skipped buffer
    raw[buf:buf + 2] = (255, 0)
    src = tmp_path / "in.u8"
    raw.tofile(src)
    prefix = tmp_path / "out"

    run = subprocess.run([dump_tool(), str(src), str(prefix), str(rate), str(buf)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr

    got = np.fromfile(f"{prefix}.cs16", dtype=np.int16)
    blocks = json.loads(Path(f"{prefix}.json").read_text())

    # The driver hands on whole samples of each buffer after the first.
    chunks = [raw[p:p + buf] for p in range(buf, size, buf)]
    expect = [c[:len(c) // 2 * 2].astype(np.int16) - 127 for c in chunks]
    np.testing.assert_array_equal(got, np.concatenate(expect))

    assert [b["length"] for b in blocks] == [len(c) // 2 for c in chunks]
    ids = [b["id"] for b in blocks]
    assert all(b > a for a, b in zip(ids, ids[1:]))
    assert {b["scale"] for b in blocks} == {127.0}
    assert {b["offset"] for b in blocks} == {0.0}
    assert {b["samplerate"] for b in blocks} == {rate}
    # Each block is stamped start + samples before it x 1000 / rate ms.
    delivered = np.concatenate([[0], np.cumsum([b["length"] for b in blocks])[:-1]])
    stamps = np.array([b["timestamp"] for b in blocks])
    np.testing.assert_array_equal(stamps - stamps[0], np.floor(delivered * 1000.0 / rate).astype(np.int64))
