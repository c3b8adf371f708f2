"""Script class JImage as scripts use it: usage and error texts, canvas
rules, GIF bytes checked with Pillow, and images shared by name between
tasks."""
import io

import pytest
from PIL import Image

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
function hex(u8) { var s = ""; for (var i = 0; i < u8.length; i++) s += (u8[i] < 16 ? "0" : "") + u8[i].toString(16); return s; }
"""


def run(script, **kw):
    return values(run_ok(PRELUDE + script, **kw))


def gif(hextext):
    im = Image.open(io.BytesIO(bytes.fromhex(hextext)))
    im.load()
    return im


NO_CANVAS = "JImage.{}() : set image dimensions with setDimensions(w,h) first !"

# method, good arguments, usage error for a wrong count, wrong-count arguments
METHODS = [
    ("setDimensions", "4, 4", "JImage.setDimensions( width, height ) 2 arguments required", "4"),
    ("setPaletteColor", "1, 2, 3, 4", "JImage.setPaletteColor( color_index, r,g,b ) 4 arguments required", "1, 2, 3"),
    ("setTransparentColor", "3", "JImage.setTransparentColor( color ) 1 argument required", ""),
    ("enableTransparency", "true", "JImage.enableTransparency( boolean ) 1 argument required", "true, 1"),
    ("drawPixel", "1, 1, 3", "JImage.drawPixel( x,y, color ) 3 arguments required", "1, 1"),
    ("drawLine", "0, 0, 3, 3, 3", "JImage.drawLine( x0,y0,x1,y1, color ) 5 arguments required", "0, 0, 3, 3"),
    ("drawRect", "0, 0, 3, 3, 3", "JImage.drawRect( x,y, w, h, color ) 5 arguments required", "0"),
    ("fillRect", "0, 0, 3, 3, 3", "JImage.fillRect( x,y, w, h, color ) 5 arguments required", "0, 0, 3, 3, 3, 3"),
    ("drawCircle", "2, 2, 1, 3", "JImage.drawCircle( x,y, r, color ) 4 arguments required", "2, 2, 1"),
    ("fillCircle", "2, 2, 1, 3", "JImage.fillCircle( x,y, r, color ) 4 arguments required", ""),
    ("drawQuarterCircle", "2, 2, 1, 15, 3", "JImage.drawQuarterCircle( x,y, r, corners, color ) 5 arguments required",
     "2, 2, 1, 15"),
    ("fillQuarterCircle", "2, 2, 1, 3, 0, 3",
     "JImage.fillQuarterCircle( x,y, r, corners, offset_center, color ) 6 arguments required", "2, 2, 1, 3, 0"),
    ("drawTriangle", "0, 0, 3, 0, 0, 3, 3", "JImage.drawTriangle( x0,y0,x1,y1,x2,y2, color ) 7 arguments required",
     "0, 0, 3, 0, 0, 3"),
    ("fillTriangle", "0, 0, 3, 0, 0, 3, 3", "JImage.fillTriangle( x0,y0,x1,y1,x2,y2, color ) 7 arguments required",
     "1"),
    ("drawRoundRect", "0, 0, 4, 4, 1, 3", "JImage.drawRoundRect( x,y,w,h,radius, color ) 6 arguments required",
     "0, 0, 4, 4, 1"),
    ("fillRoundRect", "0, 0, 4, 4, 1, 3", "JImage.fillRoundRect( x,y,w,h,radius, color ) 6 arguments required",
     "0, 0, 4, 4, 1, 3, 3"),
    ("setTextSize", "2", "JImage.setTextSize( size ) 1 arguments required", "2, 2"),
    ("setCursor", "1, 1", "JImage.setCursor( x,y ) 2 arguments required", "1"),
    ("setTextColor", "1, 2", "JImage.setTextColor( fg_color, bg_color ) max 2 arguments required", "1, 2, 3"),
    ("scrollV", "1, 3", "JImage.scrollV( lines, color ) 2 arguments required", "1"),
    ("copyFrom", "new JImage()", "JImage.copyFrom( otherimage ) 1 arguments required", ""),
]


def test_usage_and_missing_canvas_errors():
    lines = []
    for name, good, usage, bad in METHODS:
        lines.append(f"err(function () {{ new JImage().{name}({bad}); }});")
        if name not in ("setDimensions", "copyFrom"):
            lines.append(f"err(function () {{ new JImage().{name}({good}); }});")
    got = run("\n".join(lines) + """
        err(function () { new JImage().setTextColor(); });
        err(function () { new JImage().print(""); });
        err(function () { new JImage().getData(); });
        err(function () { new JImage().saveToFile("x.gif"); });
        err(function () { new JImage().setTextWrap(true); });
        err(function () { new JImage().copyFrom({}); });
        out(new JImage().copyFrom(new JImage()));
        out([new JImage().saveToFile(""), new JImage().saveToFile(), new JImage().saveToFile(5)]);
        out([new JImage().scrollV(0, 5), new JImage().scrollV(-3, 5)]);
    """)
    want = []
    for name, good, usage, bad in METHODS:
        want.append("ERR:" + usage)
        if name not in ("setDimensions", "copyFrom"):
            want.append("ERR:" + NO_CANVAS.format(name))
    want += ["ERR:JImage.setTextColor( fg_color, bg_color ) max 2 arguments required",
             "ERR:" + NO_CANVAS.format("print"), "ERR:" + NO_CANVAS.format("getData"),
             "ERR:" + NO_CANVAS.format("saveToFile"), "ERR:" + NO_CANVAS.format("setTextWrap"),
             "ERR:JImage.copyFrom( otherimage ) 1 image required", False, [False, False, False], [True, True]]
    assert got == want


def test_dimension_and_palette_range_errors():
    got = run("""
        var im = new JImage();
        [[0, 10], [-1, 10], [32768, 1], [20000, 20000]].forEach(function (d) {
            err(function () { im.setDimensions(d[0], d[1]); });
        });
        out(im.setDimensions(16384, 8192));
        im.setDimensions(2, 2);
        [[256, 0, 0, 0], [-1, 0, 0, 0], [3, 300, 0, 0], [3, 0, 300, 0], [3, 0, 0, -1]].forEach(function (a) {
            err(function () { im.setPaletteColor(a[0], a[1], a[2], a[3]); });
        });
        // Range checks come before the canvas check.
        err(function () { new JImage().setPaletteColor(3, 0, 300, 0); });
        // Any other first argument: an object whose methods do nothing.
        var odd = new JImage(5);
        out([odd.setDimensions(1, 1), odd.getData()]);
        err(function () { JImage(); });
    """)
    bounds = "ERR:JImage.setDimensions( width = {}, height = {} ) : values out of bounds."
    assert got == [bounds.format(0, 10), bounds.format(-1, 10), bounds.format(32768, 1), bounds.format(20000, 20000),
                   True,
                   "ERR:JImage.setPaletteColor( color_index, ... ) color_index in range [0..255]",
                   "ERR:JImage.setPaletteColor( color_index, ... ) color_index in range [0..255]",
                   "ERR:JImage.setPaletteColor() red value in range [0..255]",
                   "ERR:JImage.setPaletteColor() green value in range [0..255]",
                   "ERR:JImage.setPaletteColor() blue value in range [0..255]",
                   "ERR:JImage.setPaletteColor() green value in range [0..255]",
                   [None, None], got[-1]]
    assert got[-1].startswith("ERR:TypeError")


def test_drawing_reaches_the_gif():
    got = run("""
        var im = new JImage();
        im.setDimensions(20, 10);
        im.fillRect(0, 0, 20, 10, 3);
        out(im.setDimensions(20, 10));   // a fresh black canvas
        im.drawLine(0, 0, 4, 2, 0x01FF);
        im.setPaletteColor(7, 1, 2, 3);
        out(im.print(42));
        im.setTextColor(7);
        im.setCursor(6, 0);
        out(im.print("!"));
        out(hex(im.getData()));
        im.setTransparentColor(9);
        out(im.enableTransparency(1));
        out(im.getData().length);
        im.enableTransparency(true);
        out(hex(im.getData()));
        var one = new JImage(); one.setDimensions(1, 1);
        out([one.getData().length, one.getData() instanceof Uint8Array]);
        one.enableTransparency(true);
        out(one.getData().length);
    """)
    plain = gif(got[3])
    px = plain.load()
    assert [(x, y) for y in range(10) for x in range(20) if px[x, y] == 0xFF] == \
        [(0, 0), (1, 0), (2, 1), (3, 1), (4, 2)]
    bang = {(6 + 2, y) for y in range(8) if 0x5F >> y & 1}
    assert {(x, y) for y in range(10) for x in range(20) if px[x, y] == 7} == bang
    assert bytes(plain.getpalette()[21:24]) == bytes([1, 2, 3])
    assert "transparency" not in plain.info and plain.info.get("background") == 0xFF
    assert got[0] is True and got[1] is True and got[2] is True and got[4] is True
    assert got[5] == len(got[3]) // 2
    assert gif(got[6]).info.get("transparency") == 9
    assert got[7] == [799, True] and got[8] == 807


def test_copy_and_save(tmp_path):
    got = run("""
        var big = new JImage(); big.setDimensions(10, 10);
        for (var i = 0; i < 100; i++) big.drawPixel(i % 10, Math.floor(i / 10), i);
        big.setPaletteColor(5, 9, 8, 7);
        big.setTransparentColor(4); big.enableTransparency(true);
        var named = new JImage("copy-dst"); named.setDimensions(4, 4);
        out(named.copyFrom(big));
        out(hex(named.getData()));
        var priv = new JImage();
        out(priv.copyFrom(big));
        out(hex(priv.getData()));
        out(big.copyFrom(big));
        out(new JImage().copyFrom(new JImage()));
        out(big.saveToFile("out.gif"));
        out(big.saveToFile("no/such/folder/out.gif"));
    """, folder=tmp_path)
    small = gif(got[1])
    assert small.size == (4, 4)
    assert list(small.getdata()) == list(range(16))
    assert bytes(small.getpalette()[15:18]) == bytes([9, 8, 7])
    assert "transparency" not in small.info
    full = gif(got[3])
    assert full.size == (10, 10) and list(full.getdata()) == list(range(100))
    assert "transparency" not in full.info  # the copy starts without it
    assert got[4] is True and got[5] is False and got[6] is True and got[7] is False
    saved = Image.open(tmp_path / "out.gif")
    assert list(saved.getdata()) == list(range(100)) and saved.info.get("transparency") == 4


def test_named_images_are_shared_between_tasks():
    # Both tasks hold "w" before either sets its size.
    child = PRELUDE + """
        MBoxCreate("go");
        var w = new JImage("w");
        MBoxPost("back", "ready");
        MBoxPopWait("go", 10000);
        w.drawPixel(0, 0, 5);
        MBoxPost("back", hex(w.getData()));
        w = null;
        Duktape.gc();
        MBoxPost("back", "released");
    """
    got = run("""
        MBoxCreate("back");
        var w = new JImage("w");
        var tid = createTask("child.js");
        out(MBoxPopWait("back", 10000).msg_payload);
        w.setDimensions(100, 50);
        w.fillCircle(50, 25, 10, 9);
        MBoxPost("go", "now");
        var seen = MBoxPopWait("back", 10000).msg_payload;
        out(seen);
        out(hex(w.getData()) === seen);  // the child's pixel is here too
        out(MBoxPopWait("back", 10000).msg_payload);
        waitTask(tid);
        w = null;
        Duktape.gc();
        var again = new JImage("w");
        err(function () { again.getData(); });
    """, files={"child.js": child}, timeout=30)
    assert got[0] == "ready"
    im = gif(got[1])
    px = im.load()
    assert im.size == (100, 50)
    assert px[0, 0] == 5  # the child's own pixel
    disc = {(x, y) for y in range(50) for x in range(100) if px[x, y] == 9}
    assert (50, 25) in disc and (50, 15) in disc and (50, 35) in disc and (61, 25) not in disc
    assert len(disc) > 300
    assert got[2] is True and got[3] == "released"
    assert got[4] == "ERR:" + NO_CANVAS.format("getData")


def test_hostile_arguments_read_as_plain_numbers():
    got = run("""
        var im = new JImage();
        im.setDimensions(16, 16);
        var called = false;
        var v = { valueOf: function () { called = true; return 3; } };
        out(im.drawPixel(v, v, v));
        out(called);
        out([im.drawLine(NaN, Infinity, -Infinity, 1e300, 3), im.fillCircle(0, 0, 32767, 1),
             im.fillRect(-32768, -32768, 32767, 32767, 2), im.fillRoundRect(-5, -5, 32767, 32767, 32767, 4),
             im.fillTriangle(-32768, 0, 32767, 5, 0, 32767, 5), im.drawPixel(Symbol("s"), 0, 1),
             im.setTextSize(255), im.print("\\u00ff\\u0000x"), im.setTextColor({}, []), im.scrollV(70000, 1)]);
        err(function () { im.setDimensions(1e10, 1); });
        err(function () { im.setPaletteColor(NaN, 1e10, 0, 0); });
        out(im.getData()[0]);
        out([new JImage(Symbol("s")).getData(), im.saveToFile(Symbol("f")), im.print(Symbol("p"))]);
    """)
    assert got[0] is True and got[1] is False
    assert got[2] == [True] * 10
    assert got[3] == "ERR:JImage.setDimensions( width = 2147483647, height = 1 ) : values out of bounds."
    assert got[4] == "ERR:JImage.setPaletteColor() red value in range [0..255]"
    assert got[5] == 0x47
    assert got[6] == [None, False, True]
