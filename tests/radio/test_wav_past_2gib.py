"""A recording through the queue's WAV writer whose samples pass byte 2^31:
its 32-bit header sizes above 2^31 written exactly (no sign), every frame
read back in order by numpy, the frames at the 2 GiB crossing found by
seeking in libsndfile and through the script class IQFile, and the frame
count as sox sees it. On a 32-bit build this takes 64-bit offsets and
frame counts in the writer and in the reader."""
import os
import subprocess

import numpy as np
import pytest
import soundfile as sf

import wavfiles
from tavexrun import OUT_JS, run_ok, values

FRAMES = (1 << 29) + 4099  # 2 GiB and 16 KiB of samples, an odd count
RATE = 2_000_000
NEED = 5 << 30
HEAD = 80  # header bytes in front of the samples


@pytest.fixture(scope="module")
def wav_2gib():
    with wavfiles.ramp_recording(FRAMES, RATE, NEED, "a 2 GiB recording") as path:
        yield path


def test_header_sizes_and_every_frame(wav_2gib):
    kind, fmt, at, size, ds64 = wavfiles.header(wav_2gib)
    assert (kind, at, size, ds64) == (b"RIFF", HEAD, 4 * FRAMES, None)
    assert fmt[:3] == (1, 2, RATE) and fmt[5] == 16
    with open(wav_2gib, "rb") as f:
        assert int.from_bytes(f.read(8)[4:], "little") == HEAD - 8 + 4 * FRAMES
    assert os.path.getsize(wav_2gib) == HEAD + 4 * FRAMES
    data = np.memmap(wav_2gib, dtype="<i2", mode="r", offset=HEAD, shape=(2 * FRAMES,))
    step = 1 << 25
    for first in range(0, FRAMES, step):
        n = min(step, FRAMES - first)
        bad = wavfiles.ramp_check(np.asarray(data[2 * first:2 * (first + n)]), first)
        assert bad < 0, f"frame {first + bad} is not the counter"


# The frame holding byte 2^31 of the file, and the last ones.
CROSSING = ((1 << 31) - HEAD) // 4


def test_frames_at_the_crossing_by_seeking(wav_2gib):
    assert sf.info(wav_2gib).frames == FRAMES
    for first in (CROSSING - 3, FRAMES - 5):
        block = sf.read(wav_2gib, frames=5, start=first, dtype="int16")[0]
        assert len(block) == 5 and wavfiles.ramp_check(block, first) < 0, first
    soxi = subprocess.run(["sox", "--i", "-s", wav_2gib], capture_output=True, text=True, timeout=60)
    assert soxi.stdout.strip() == str(FRAMES), soxi.stderr


def test_frames_at_the_crossing_through_iqfile(wav_2gib):
    r = run_ok(OUT_JS + f"""
        function counter(iq) {{
            var a = new Float32Array(2 * iq.getLength()), k = [];
            iq.getSamples(0, a);
            for (var i = 0; i < a.length; i += 2)
                k.push(((a[i] * 32768) & 0xFFFF) + ((a[i + 1] * 32768) & 0xFFFF) * 65536);
            return k;
        }}
        var f = new IQFile();
        out(f.open({wav_2gib!r}));
        out(f.getSampleCount());
        out(counter(f.getSampleRange({CROSSING - 3}, {CROSSING + 3})));
        out(f.goto({FRAMES - 5}));
        out(counter(f.getSamples(100)));
    """, timeout=120)
    v = values(r)
    assert v == [True, FRAMES, list(range(CROSSING - 3, CROSSING + 3)), True, list(range(FRAMES - 5, FRAMES))]
