"""The waterfall page in headless Chromium, checked on a screenshot: on a
recording of short tone bursts at known times and frequencies, every burst
of the seconds the page shows, also those that came between two of its
refreshes, is a row at its place against the page's kHz and time scales."""
import io
import time

import numpy as np
from PIL import Image

from tavexrun import wait_until
from waterfall_run import RATE, Program, browser, drawn

# The recording, played over and over: 2 s of noise with a burst every
# half second, each at a frequency of its own (kHz from the centre).
LOOP_S = 2.0
BURSTS = [(0.2, -16.0), (0.7, -7.0), (1.2, 4.0), (1.7, 13.0)]
BURST_S = 0.08
SHOWN_S = 10.0
EMPTY = (51, 51, 51)  # where the page has no image


def recording():
    rng = np.random.default_rng(7)
    n = int(LOOP_S * RATE)
    x = rng.normal(0, 0.014, n) + 1j * rng.normal(0, 0.014, n)
    t = np.arange(n) / RATE
    ramp = int(0.01 * RATE)  # soft edges: no splatter over the band
    for start, khz in BURSTS:
        i = int(start * RATE)
        env = np.ones(int(BURST_S * RATE))
        env[:ramp] = env[-ramp:][::-1] = 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
        x[i:i + len(env)] += 0.3 * env * np.exp(2j * np.pi * khz * 1000 * t[i:i + len(env)])
    return x


# The canvas and the scale ticks where the page has put them, CSS pixels.
GEOMETRY = """
const box = e => e.getBoundingClientRect();
const c = box(document.getElementById('wf'));
const ticks = id => Array.from(document.querySelectorAll('#' + id + ' .tick'))
    .map(t => [t.textContent, box(t).left, box(t).top]);
return {canvas: [c.left, c.top, c.width, c.height], freqs: ticks('freqs'), times: ticks('times')};
"""


def start_of(file):
    """The time of an image's first row, ms since the epoch."""
    return int(file[file.rindex("_") + 1:-len(".gif")])


def seconds_of_day(text):
    h, m, s = (int(v) for v in text.split(":"))
    return 3600 * h + 60 * m + s


def screenshot(d):
    """A screenshot of one draw of the page, its geometry and what the page
    said it drew."""
    for _ in range(50):
        before = drawn(d)
        png = d.get_screenshot_as_png()
        geometry = d.execute_script(GEOMETRY)
        if drawn(d) == before:
            return np.array(Image.open(io.BytesIO(png)).convert("RGB")).astype(int), geometry, before
    raise AssertionError("the page never held still for a screenshot")


def runs(mask):
    """(first, last) of each run of true values."""
    edges = np.flatnonzero(np.diff(np.concatenate(([0], mask.astype(int), [0]))))
    return list(zip(edges[::2], edges[1::2] - 1))


def test_screenshot_shows_every_burst_at_its_frequency_and_time(tmp_path):
    p = Program(recording=recording())
    d = None
    try:
        p.wait_said("page /")
        # The page's colour range from now on, so that every image it shows
        # has it (it sets the same when it opens).
        assert p.get("/waterfall", "minDB=-70&maxDB=-20")[0] == 200
        since = time.time() * 1000 + 1000
        assert wait_until(lambda: any(start_of(e["file"]) - since > (SHOWN_S + 0.5) * 1000
                                      for e in p.status()["images"] or []), 60), "under 10 s of images"
        d = browser(tmp_path / "profile")
        d.get("http://127.0.0.1:%d/" % p.port)
        assert wait_until(lambda: drawn(d).get("draws", 0) >= 3, 60), "the page did not say it drew"
        shot, geometry, state = screenshot(d)
    finally:
        if d:
            d.quit()
        p.close()

    left, top, width, height = (int(round(v)) for v in geometry["canvas"])
    assert (width, height) == (1024, 500)
    area = shot[top:top + height, left:left + width]

    # The kHz scale: its ticks, labelled in kHz from the centre, a straight
    # line of 1024 pixels over the 48 kHz.
    khz = np.array([float(t[0]) for t in geometry["freqs"]])
    xs = np.array([t[1] for t in geometry["freqs"]])
    assert len(khz) >= 5 and khz.min() < -15 and khz.max() > 15
    per_khz, x0 = np.polyfit(khz, xs, 1)
    assert abs(per_khz - width / (RATE / 1000)) < 0.01 and np.abs(per_khz * khz + x0 - xs).max() < 0.5
    # The time scale: a tick a second, newest at the top, down to 10 s before.
    secs = np.array([seconds_of_day(t[0]) for t in geometry["times"]], dtype=float)
    secs = secs[0] - np.concatenate(([0], np.cumsum((secs[:-1] - secs[1:]) % 86400)))  # over midnight
    ys = np.array([t[2] for t in geometry["times"]])
    assert len(secs) >= 9 and np.all(np.diff(secs) == -1)
    per_s, y0 = np.polyfit(secs, ys, 1)
    assert abs(per_s + height / SHOWN_S) < 0.5
    to_time = lambda y: (y - y0) / per_s  # noqa: E731
    # The top row is the newest the page says it drew.
    newest = time.localtime(state["newest"] / 1000)
    newest_s = 3600 * newest.tm_hour + 60 * newest.tm_min + newest.tm_sec + state["newest"] / 1000 % 1
    assert abs((to_time(top) - newest_s + 43200) % 86400 - 43200) < 0.05

    # The bursts as the screenshot shows them: runs of hot rows (yellow to
    # white) in the column of each burst's frequency, timed by their middle.
    hot = area[:, :, 0] > 200
    found = []
    for k, (start, f) in enumerate(BURSTS):
        x = int(round(per_khz * f + x0)) - left
        band = hot[:, x - 2:x + 3].mean(axis=1) > 0.5
        found += [(to_time(top + (a + b + 1) / 2), k) for a, b in runs(band)]
        hot[:, x - 12:x + 13] = False
    # Nothing hot beside the bursts.
    assert not hot.any(), np.argwhere(hot)[:10]
    assert len(found) >= 10, found

    # Each burst in the recording's order, at its time in the loop: one
    # offset of the loop fits them all.
    phase = lambda t, k: (t - BURSTS[k][0] - BURST_S / 2) % LOOP_S  # noqa: E731
    ref = phase(*found[0])
    offsets = [(phase(t, k) - ref + LOOP_S / 2) % LOOP_S - LOOP_S / 2 for t, k in found]
    assert max(abs(o) for o in offsets) < 0.05, offsets
    ref += float(np.median(offsets))

    # Every burst of the seconds drawn is there, as one run: those between
    # the last two refreshes too.
    top_s = to_time(top)
    previous = top_s - (state["newest"] - state["previous"]) / 1000
    expected, between = [], 0
    first_loop = np.floor((top_s - SHOWN_S - ref) / LOOP_S) - 1
    for n in range(int(SHOWN_S / LOOP_S) + 3):
        for k, (start, f) in enumerate(BURSTS):
            t = ref + (first_loop + n) * LOOP_S + start + BURST_S / 2
            y = int(round(y0 + per_s * t)) - top
            if not 0.1 < top_s - t < SHOWN_S - 0.1:
                continue
            # Only where the page drew images: a gap under load is no fault of the page.
            if any(tuple(area[r, 10]) == EMPTY for r in range(max(y - 6, 0), min(y + 7, height))):
                continue
            expected.append((t, k))
            between += previous < t <= top_s
    assert len(expected) >= 10 and between >= 1, (expected, state)
    for t, k in expected:
        near = [j for u, j in found if abs(u - t) < 0.05]
        assert near == [k], (t, k, found)
