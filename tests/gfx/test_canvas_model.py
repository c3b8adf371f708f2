"""The palette canvas, read back through Pillow, against an independent model
of its drawing rules (lines, circles, filled triangles, clipping)."""
import random

import pytest

import gfxwriter

W, H = 64, 48


def t16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


class Model:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = bytearray(w * h)

    def pixel(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[x + y * self.w] = c & 0xFF

    def hspan(self, x, y, w, c):
        for i in range(max(x, 0), min(x + w - 1, self.w - 1) + 1):
            self.pixel(i, y, c)

    def vspan(self, x, y, h, c):
        self.line(x, y, x, t16(y + h - 1), c)

    def line(self, x0, y0, x1, y1, c):
        steep = abs(y1 - y0) > abs(x1 - x0)
        if steep:
            x0, y0, x1, y1 = y0, x0, y1, x1
        if x0 > x1:
            x0, x1, y0, y1 = x1, x0, y1, y0
        dx, dy = x1 - x0, abs(y1 - y0)
        err = int(dx / 2)
        ystep = 1 if y0 < y1 else -1
        y = y0
        for x in range(x0, x1 + 1):
            self.pixel(y, x, c) if steep else self.pixel(x, y, c)
            err -= dy
            if err < 0:
                y += ystep
                err += dx

    def circle(self, x0, y0, r, c):
        for p in ((x0, y0 + r), (x0, y0 - r), (x0 + r, y0), (x0 - r, y0)):
            self.pixel(*p, c)
        d, ix, iy, x, y = 1 - r, 1, -2 * r, 0, r
        while x < y:
            if d >= 0:
                y -= 1
                iy += 2
                d += iy
            x += 1
            ix += 2
            d += ix
            for sx, sy in ((x, y), (y, x)):
                for a in (1, -1):
                    for b in (1, -1):
                        self.pixel(x0 + a * sx, y0 + b * sy, c)

    def ftri(self, x0, y0, x1, y1, x2, y2, c):
        pts = [(x0, y0), (x1, y1), (x2, y2)]
        if pts[0][1] > pts[1][1]:
            pts[0], pts[1] = pts[1], pts[0]
        if pts[1][1] > pts[2][1]:
            pts[1], pts[2] = pts[2], pts[1]
        if pts[0][1] > pts[1][1]:
            pts[0], pts[1] = pts[1], pts[0]
        (x0, y0), (x1, y1), (x2, y2) = pts

        def div(a, b):
            q = abs(a) // abs(b)
            return q if (a >= 0) == (b > 0) else -q

        if y0 == y2:
            xs = (x0, x1, x2)
            self.hspan(min(xs), y0, max(xs) - min(xs) + 1, c)
            return
        last = y1 if y1 == y2 else y1 - 1
        sa = sb = 0
        y = y0
        while y <= last:
            a, b = x0 + div(sa, y1 - y0), x0 + div(sb, y2 - y0)
            sa += x1 - x0
            sb += x2 - x0
            self.hspan(min(a, b), y, abs(b - a) + 1, c)
            y += 1
        sa, sb = (x2 - x1) * (y - y1), (x2 - x0) * (y - y0)
        while y <= y2:
            a, b = x1 + div(sa, y2 - y1), x0 + div(sb, y2 - y0)
            sa += x2 - x1
            sb += x2 - x0
            self.hspan(min(a, b), y, abs(b - a) + 1, c)
            y += 1


def canvas(commands, w=W, h=H):
    indices, _, _, size = gfxwriter.decode(gfxwriter.draw(w, h, commands))
    assert size == (w, h)
    return indices


def on(indices, w=W):
    return {(i % w, i // w) for i, v in enumerate(indices) if v}


def random_shapes(rng, kinds, coord, count, per_canvas):
    """count canvases of per_canvas random shapes, each against the model."""
    for _ in range(count):
        m = Model(W, H)
        cmds = []
        for _ in range(per_canvas):
            kind = rng.choice(kinds)
            c = rng.randint(1, 255)
            if kind == "circle":
                v = [rng.randint(-10, W + 10), rng.randint(-10, H + 10), rng.randint(0, 30)]
            else:
                v = [coord(i) for i in range(4 if kind == "line" else 6)]
            getattr(m, kind)(*v, c)
            cmds.append(" ".join(map(str, [kind] + v + [c])))
        assert canvas(cmds) == bytes(m.px), "\n".join(cmds)


def test_random_shapes_match_the_model():
    rng = random.Random(5)
    random_shapes(rng, ("line", "circle", "ftri"),
                  lambda i: rng.randint(-20, W + 20) if i % 2 == 0 else rng.randint(-20, H + 20), 40, 6)


# Golden pixel sets: (commands, pixels set).
GOLDEN = [
    (["line 0 0 4 2 1"], {(0, 0), (1, 0), (2, 1), (3, 1), (4, 2)}),
    (["dline 3 3 3 3 1"], {(3, 3)}),
    (["circle 5 5 1 1"], {(5, 6), (5, 4), (6, 5), (4, 5)}),
    (["circle 5 5 0 1"], {(5, 5)}),
    # The default vertical span of height 0 is a line over rows y-1 and y.
    (["rrect 2 2 6 4 9 1"], None),
    (["ftri 1 3 9 3 5 3 1"], {(x, 3) for x in range(1, 10)}),
    (["frect -3 2 6 2 1", "frect 60 5 10 1 1"], {(x, y) for x in range(0, 3) for y in (2, 3)} |
     {(x, 5) for x in range(60, 64)}),
    (["frect 0 0 5 0 1", "frect 0 0 0 5 1", "frect 0 0 -2 3 1"], set()),
    (["pixel 64 0 1", "pixel 0 48 1", "pixel -1 3 1", "pixel 3 -1 1", "pixel 63 47 1"], {(63, 47)}),
]


@pytest.mark.parametrize("cmds,expect", GOLDEN)
def test_golden_pixel_sets(cmds, expect):
    got = on(canvas(cmds))
    if expect is None:
        # A radius beyond half the shorter side draws as that half: the
        # same as radius 2 on a 6 x 4 rectangle.
        expect = on(canvas(["rrect 2 2 6 4 2 1"]))
        assert got and got == expect
    else:
        assert got == expect


def test_colour_uses_the_low_byte_and_scroll_limits():
    px = canvas(["pixel 1 1 511", "pixel 2 1 256"])
    assert px[1 + W] == 0xFF and px[2 + W] == 0
    # Height 3: scrolling by 1 moves rows down and fills row 0; by 2 nothing.
    base = ["frect 0 1 4 1 7", "frect 0 2 4 1 9"]
    rows = lambda px: [px[i * 4:(i + 1) * 4] for i in range(3)]
    assert rows(canvas(base + ["scroll 1 3"], 4, 3)) == [bytes([3] * 4), bytes(4), bytes([7] * 4)]
    assert rows(canvas(base + ["scroll 2 3"], 4, 3)) == rows(canvas(base, 4, 3))
    assert rows(canvas(base + ["scroll 0 3"], 4, 3)) == rows(canvas(base, 4, 3))


def glyph_pixels(cols, x0=0, y0=0):
    return {(x0 + i, y0 + j) for i, b in enumerate(cols) for j in range(8) if b >> j & 1}


PRINTABLE = {"!": "00 00 5F 00 00", "0": "3E 51 49 45 3E", "A": "7C 12 11 12 7C", "a": "20 54 54 78 40",
             "g": "18 A4 A4 9C 78", "~": "02 01 02 04 02"}


def test_given_glyphs_and_text_layout():
    for ch, cols in PRINTABLE.items():
        assert on(canvas([f"text 0 0 1 1 1 {ch}"])) == glyph_pixels([int(v, 16) for v in cols.split()]), ch
    # Space is blank.
    assert on(canvas(["text 0 0 1 1 1  "])) == set()
    # "AB" leaves the cursor at 12: a following "!" lands at x 12.
    assert on(canvas(["text 0 0 1 1 1 AB!"])) >= glyph_pixels([0, 0, 0x5F, 0, 0], 12)
    # Wrap at width 20: the fourth character starts the next row.
    got = on(canvas(["text 0 0 1 1 1 !!!!"], 20, 16), 20)
    assert got == (glyph_pixels([0, 0, 0x5F, 0, 0], 0) | glyph_pixels([0, 0, 0x5F, 0, 0], 6) |
                   glyph_pixels([0, 0, 0x5F, 0, 0], 12) | glyph_pixels([0, 0, 0x5F, 0, 0], 0, 8))
    # Size 0 is size 1; size 2 doubles every dot.
    assert on(canvas(["text 0 0 0 1 1 !"])) == glyph_pixels([0, 0, 0x5F, 0, 0])
    big = {(2 * x + a, 2 * y + b) for (x, y) in glyph_pixels([0, 0, 0x5F, 0, 0]) for a in (0, 1) for b in (0, 1)}
    assert on(canvas(["text 0 0 2 1 1 !"])) == big
    # A background fills the whole 6 x 8 cell.
    cell = canvas(["text 0 0 1 1 2 !"])
    assert {(x, y) for x in range(6) for y in range(8)} == on(cell)


# Corners at the ends of 16 bits: rows and slopes that do not fit 16 bits
# (two corners on row -32768 used to divide by zero), each drawn where the
# model puts it.
WIDE = [
    "ftri 0 -32768 10 -32768 5 20 7",
    "ftri 0 32767 10 32767 5 20 7",
    "ftri 0 -32768 32767 32767 -32768 32767 7",
    "ftri -32768 -32768 32767 -32768 0 32767 7",
    "ftri 5 -32768 5 -32768 5 32767 7",
    "ftri -32768 10 32767 11 0 12 7",
    "line -32768 -32768 32767 32767 7",
    "line -32768 5 32767 6 7",
    "line 3 -32768 4 32767 7",
]


@pytest.mark.parametrize("cmd", WIDE)
def test_shapes_reaching_the_ends_of_sixteen_bits(cmd):
    m = Model(W, H)
    kind, *v = cmd.split()
    getattr(m, kind)(*map(int, v))
    assert canvas([cmd]) == bytes(m.px)
    assert any(m.px), "the shape crosses the canvas"


def test_random_wide_shapes_match_the_model():
    rng = random.Random(11)
    random_shapes(rng, ("line", "ftri"),
                  lambda i: rng.choice((-32768, 32767, rng.randint(-32768, 32767), rng.randint(-5, W + 5))), 10, 3)
