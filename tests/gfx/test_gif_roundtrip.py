"""The GIF writer's images decode, with Pillow and ImageMagick, to exactly
the indices and colour table it was given."""
import random

import pytest

import gfxwriter


def noise(rng, n, depth):
    return bytes(rng.getrandbits(depth) for _ in range(n))


def smooth(rng, w, h, depth):
    # Slowly varying rows with a little noise: long runs and repeats, like a
    # waterfall.
    top = (1 << depth) - 1
    base = [int(top * (0.5 + 0.5 * ((x * 7919) % 101) / 101.0)) for x in range(w)]
    rows = bytearray()
    for y in range(h):
        for x in range(w):
            v = base[x] + (rng.random() < 0.05) * rng.choice((-1, 1))
            rows.append(max(0, min(top, v)))
    return bytes(rows)


CASES = [
    # (width, height, depth, content): sizes cross sub-block boundaries,
    # table resets (noise) and the 12-bit width (smooth).
    (1, 1, 8, "noise"), (3, 7, 1, "noise"), (17, 13, 2, "noise"), (64, 64, 3, "smooth"),
    (255, 1, 4, "noise"), (256, 17, 5, "noise"), (300, 200, 6, "smooth"), (511, 33, 7, "noise"),
    (1024, 1024, 8, "noise"), (1024, 1024, 8, "smooth"), (777, 301, 8, "noise"), (123, 456, 1, "smooth"),
]


@pytest.mark.parametrize("w,h,depth,content", CASES)
def test_decodes_to_the_input(tmp_path, w, h, depth, content):
    rng = random.Random(w * 7 + h * 13 + depth)
    palette = bytes(rng.getrandbits(8) for _ in range(3 << depth))
    pixels = noise(rng, w * h, depth) if content == "noise" else smooth(rng, w, h, depth)
    gif = gfxwriter.encode(w, h, palette, pixels, depth=depth)
    indices, pal, _, size = gfxwriter.decode(gif)
    assert size == (w, h)
    assert indices == pixels
    assert pal[:len(palette)] == palette
    path = tmp_path / "x.gif"
    path.write_bytes(gif)
    ok, err = gfxwriter.identify_ok(path)
    assert ok, err


def test_transparency_reaches_the_decoder():
    palette = bytes(range(256)) * 3
    gif = gfxwriter.encode(2, 2, palette, bytes([5, 1, 2, 5]), transparent=5, loop=0)
    indices, _, info, _ = gfxwriter.decode(gif)
    assert indices == bytes([5, 1, 2, 5])
    assert info.get("transparency") == 5
    assert info.get("loop") == 0
