"""Waterfalls of named queues on the web harness: GIF images decoded with
Pillow and ImageMagick against a numpy model of the rows, the status JSON,
the colour-range POST, the image history and the worker's end."""
import errno
import json
import math
import os
import shutil
import subprocess
import urllib.parse

import numpy as np
import pytest
from PIL import Image

from tavexrun import vm_kib
from webharness import Harness, put, record, wait_for

T0 = 1700000000000


def palette_model():
    out = []
    for i in range(256):
        if i < 20:
            c = (0, 0, 0)
        elif i < 70:
            c = (0, 0, 140 * (i - 20) // 50)
        elif i < 100:
            c = (2 * (i - 70), 125 * (i - 70) // 30, 140 + 115 * (i - 70) // 30)
        elif i < 150:
            c = (60 + 195 * (i - 100) // 50, 125 + 130 * (i - 100) // 50, 255 - 255 * (i - 100) // 50)
        elif i < 250:
            c = (255, 255 - 255 * (i - 150) // 100, 0)
        else:
            c = (255, 51 * (i - 250), 51 * (i - 250))
        out += c
    return bytes(out)


def row_model(first, n, rate, tones, lo=-100.0, hi=-30.0):
    """Levels and pixels of the slice starting at sample `first` of the tone feed."""
    k = np.arange(n)
    t = first + k
    x = sum(a * np.exp(2j * np.pi * np.mod(f * t / rate, 1.0)) for f, a in tones)
    w = 0.3635819 - 0.4891775 * np.cos(2 * np.pi * k / (n - 1)) + 0.1365995 * np.cos(4 * np.pi * k / (n - 1)) \
        - 0.0106411 * np.cos(6 * np.pi * k / (n - 1))
    with np.errstate(divide="ignore"):
        levels = 20 * np.log10(np.abs(np.fft.fft(x * w)) / n)
    levels = np.concatenate((levels[n // 2:], levels[:n // 2]))
    scale = np.float32(255) / np.float32(hi - lo)
    c = np.clip(levels, lo, hi).astype(np.float32)
    pixels = np.floor((c - np.float32(lo)) * scale).astype(int)
    return levels, pixels


def get_json(h, uri):
    c = h.http()
    c.request("GET", uri)
    r = c.getresponse()
    body = r.read()
    assert r.status == 200 and r.getheader("Content-Type") == "application/json"
    assert r.getheader("Content-Length") is None
    c.close()
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def post(h, uri, form):
    c = h.http()
    c.request("POST", uri, body=form, headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return body


def make(h, uri, queue, n, fps, folder="-", prefix="-"):
    q = urllib.parse.quote(queue, safe="")
    f = urllib.parse.quote(folder, safe="") if folder != "-" else "-"
    reply = h.ask("waterfall %s %s %d %d %s %s" % (uri, q, n, fps, f, prefix), "waterfall")[-1]
    assert reply.startswith("waterfall %s queue %s file " % (uri, queue)), reply
    return reply.split(" file ")[1]


def tone(h, queue, kind, rate, blocks, samples, *tones):
    args = " ".join("%g %g" % t for t in tones)
    reply = h.ask("tone %s %s %d %d %d %s" % (urllib.parse.quote(queue, safe=""), kind, rate, blocks, samples, args),
                  "tone")[-1]
    assert reply.endswith(" %d" % blocks), reply


def files_of(h, uri):
    st = dict(get_json(h, uri))
    return [dict(i)["file"] for i in st["images"]] if st["images"] else []


def identify(path):
    if not shutil.which("identify"):
        pytest.skip("ImageMagick not installed")
    r = subprocess.run(["identify", str(path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


@pytest.fixture
def harness(tmp_path):
    h = Harness(str(tmp_path))
    yield h
    h.close()


def test_status_before_the_first_image_and_colour_range_posts(harness, tmp_path):
    make(harness, "/wf/idle", "wf-idle", 64, 10, str(tmp_path))
    st = get_json(harness, "/wf/idle")
    assert [k for k, _ in st] == ["images", "history_size", "mFFTLength", "mFFT_per_seconds", "mPMin", "mPMax",
                                 "dataMin", "dataMax", "imageHeight", "center_freq", "sample_rate"]
    assert dict(st) == {"images": None, "history_size": 64, "mFFTLength": 64, "mFFT_per_seconds": 10,
                        "mPMin": -100.0, "mPMax": -30.0, "dataMin": 0, "dataMax": 0, "imageHeight": 8,
                        "center_freq": 0, "sample_rate": 0}
    cases = [
        ("minDB=-120&maxDB=-20", '{"mPMin":-120.0,"mPMax":-20.0}'),
        ("minDB=-200", '{"mPMin":-120.0,"mPMax":-20.0}'),     # bounds excluded
        ("maxDB=10", '{"mPMin":-120.0,"mPMax":-20.0}'),
        ("minDB=abc&maxDB=nan", '{"mPMin":-120.0,"mPMax":-20.0}'),  # not numbers
        ("maxDB=1e40", '{"mPMin":-120.0,"mPMax":-20.0}'),
        ("minDB=-10&maxDB=-50", '{"mPMin":-120.0,"mPMax":-20.0}'),  # upside down
        ("minDB=-20", '{"mPMin":-120.0,"mPMax":-20.0}'),            # empty range
        ("minDB=-90.5", '{"mPMin":-90.5,"mPMax":-20.0}'),
        ("", '{"mPMin":-90.5,"mPMax":-20.0}'),
        ("minDB=-100&maxDB=-30", '{"mPMin":-100.0,"mPMax":-30.0}'),
    ]
    for form, want in cases:
        assert post(harness, "/wf/idle", form) == want, form
    st = dict(get_json(harness, "/wf/idle"))
    assert (st["mPMin"], st["mPMax"]) == (-100.0, -30.0)


@pytest.mark.parametrize("offset", [3000.0, -4500.0])
def test_tone_rows_match_the_model(harness, tmp_path, offset):
    n, fps, rate = 256, 15, 48000
    name = make(harness, "/wf/tone", "wf-tone", n, fps, str(tmp_path), "/img/")
    tones = [(offset, 0.5), (-7000.0, 0.001)]
    tone(harness, "wf-tone", "cf32", rate, 200, 480, *tones)  # two seconds
    gap = rate // fps - n
    # A slice is cut once the gap after it has arrived: 29 slices, 3 images of 8.
    firsts = [gap + i * (gap + n) for i in range(24)]
    numbers = [T0 + (firsts[8 * k] * 1000) // rate for k in range(3)]
    want = ["/img/%s_%d.gif" % (name, t) for t in numbers]
    wait_for(lambda: files_of(harness, "/wf/tone") == want, what="three images")
    st = dict(get_json(harness, "/wf/tone"))
    assert st["center_freq"] == 100.0 and st["sample_rate"] == 48000.0
    column = n - n // 2 + round(offset * n / rate)
    pal = palette_model()
    hi = -1e9
    for k, t in enumerate(numbers):
        path = tmp_path / ("%s_%d.gif" % (name, t))
        raw = path.read_bytes()
        assert raw[10] == 0xF7 and raw[11] == 0 and raw[13:13 + 768] == pal
        im = Image.open(path)
        assert im.size == (n, 8)
        assert bytes(im.getpalette()[:768]) == pal
        px = np.array(im).astype(int)
        for r in range(8):
            levels, model = row_model(firsts[8 * k + r], n, rate, tones)
            hi = max(hi, levels.max())
            # The white lobe of the tone centres on its column.
            white = np.nonzero(px[r] == 255)[0]
            assert len(white) >= 1 and white.mean() == column and int(np.argmax(levels)) == column
            assert np.abs(px[r] - model).max() <= 1, (k, r)
            assert (px[r][levels >= -29.99] == 255).all()
            assert (px[r][levels <= -100.01] == 0).all()
            assert (px[r] > 20).sum() >= 2 and (px[r] == 0).sum() > n // 2
        identify(path)
    assert abs(st["dataMax"] - hi) < 0.01


def test_sixty_five_images_keep_sixty_four(harness, tmp_path):
    name = make(harness, "/wf/many", "wf-many", 64, 100, str(tmp_path))
    # 512 samples at 6400 S/s, no gap: eight rows, one image per block, 80 ms apart.
    tone(harness, "wf-many", "cf32", 6400, 65, 512, (1000.0, 0.5))
    names = ["%s_%d.gif" % (name, T0 + 80 * k) for k in range(65)]
    wait_for(lambda: files_of(harness, "/wf/many") == ["/wf/" + f for f in names[1:]], what="64 images")
    on_disk = sorted(f for f in os.listdir(tmp_path) if f.endswith(".gif"))
    assert on_disk == sorted(names[1:])


def test_queue_name_with_blanks_slashes_and_question_marks(harness, tmp_path):
    name = make(harness, "/wf/odd", "a b/c?d", 64, 100, str(tmp_path))
    assert name == "a_b_c_d"
    tone(harness, "a b/c?d", "cf32", 6400, 1, 512, (1000.0, 0.5))  # the queue keeps its name
    wait_for(lambda: files_of(harness, "/wf/odd") == ["/wf/a_b_c_d_%d.gif" % T0], what="the image")
    assert (tmp_path / ("a_b_c_d_%d.gif" % T0)).exists()


def test_cs16_blocks_set_up_the_window_but_add_no_rows(harness, tmp_path):
    make(harness, "/wf/cs16", "wf-cs16", 64, 100, str(tmp_path))
    tone(harness, "wf-cs16", "cs16", 6400, 20, 512, (1000.0, 0.5))
    wait_for(lambda: harness.size("wf-cs16") == 0, what="the queue drained")
    assert dict(get_json(harness, "/wf/cs16"))["images"] is None
    # CF32 at another rate: the window keeps the first rate.
    tone(harness, "wf-cs16", "cf32", 12800, 1, 1024, (1000.0, 0.5))
    wait_for(lambda: files_of(harness, "/wf/cs16"), what="an image")
    assert dict(get_json(harness, "/wf/cs16"))["sample_rate"] == 6400.0


def test_deleting_the_handler_stops_its_worker(harness, tmp_path):
    make(harness, "/wf/gone", "wf-gone", 64, 100, str(tmp_path))
    tone(harness, "wf-gone", "cf32", 6400, 2, 512, (1000.0, 0.5))
    wait_for(lambda: len(files_of(harness, "/wf/gone")) == 2, what="two images")
    assert harness.ask("unwaterfall /wf/gone", "unwaterfall")[-1] == "unwaterfall /wf/gone"
    # Nobody drains the queue any more: it fills, and no image follows.
    tone(harness, "wf-gone", "cf32", 6400, 25, 512, (1000.0, 0.5))
    assert harness.size("wf-gone") == 25
    assert len([f for f in os.listdir(tmp_path) if f.endswith(".gif")]) == 2


def test_open_ranges_are_refused(harness, tmp_path):
    for n, fps in ((1, 15), (65536, 15), (1024, 0)):
        reply = harness.ask("waterfall /wf/bad wf-bad %d %d %s" % (n, fps, tmp_path), "waterfall")[-1]
        assert " refused " in reply, reply


def test_a_folder_that_cannot_take_images_is_said_at_publication(harness, tmp_path):
    """Such a waterfall listed nothing for ever, and nothing said why. It is
    said once (its failing writes are not said again)."""
    (tmp_path / "file").write_text("not a folder")
    cases = [("missing", "image folder %s does not exist" % (tmp_path / "missing")),
             ("file", "image folder %s is not a folder" % (tmp_path / "file")),
             ("file/below", "image folder %s: %s" % (tmp_path / "file/below", os.strerror(errno.ENOTDIR)))]
    for i, (name, why) in enumerate(cases):
        uri, queue = "/wf/lost%d" % i, "wf-lost%d" % i
        # A trailing "/" is not shown.
        make(harness, uri, queue, 64, 100, "%s/" % (tmp_path / name))
        said = "\33[43m[ERROR]\33[0m waterfall %s: %s" % (queue, why)
        harness.wait_line(lambda l: l == said, what=why, stderr=True)
        tone(harness, queue, "cf32", 6400, 3, 512, (1000.0, 0.5))
        wait_for(lambda: harness.size(queue) == 0, what="the queue drained")
        wait_for(lambda: dict(get_json(harness, uri))["sample_rate"] == 6400.0, what="the statistics")
        assert dict(get_json(harness, uri))["images"] is None
        assert [l for l in harness.errors() if queue + ":" in l] == [said], harness.errors()


def test_an_uploaded_record_with_an_absurd_rate_reserves_no_window(harness, tmp_path):
    """An 8 KB record claiming 2.5e8 samples/s, uploaded into the queue of a
    waterfall: the window is not sized from that claim (one second of it is
    2 GB), and a sane rate still gives images on the same server."""
    make(harness, "/wf/up", "web-idle", 1024, 15, str(tmp_path))
    base = vm_kib(harness.proc.pid)
    assert put(harness, "/upload-idle", record(b"\0" * 8192, rate=250000000))[0] == 200
    refused = lambda: any("250000000 samples/s: beyond the window limit" in l for l in harness.errors())
    grown_mib = lambda: (vm_kib(harness.proc.pid, "VmHWM") - base) / 1024
    wait_for(lambda: refused() or grown_mib() > 500, what="the worker to take the block")
    assert grown_mib() < 100, "one record grew the server by %d MiB" % grown_mib()
    assert refused()
    make(harness, "/wf/sane", "wf-sane", 64, 100, str(tmp_path))
    tone(harness, "wf-sane", "cf32", 6400, 2, 512, (1000.0, 0.5))
    wait_for(lambda: len(files_of(harness, "/wf/sane")) == 2, what="two images")
