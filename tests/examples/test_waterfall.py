"""The waterfall example on the bundled AIS recording, in web mode on a free
port: the raw IQ stream gives the recording's CF32 samples, the listed GIF
images (read through the page folder's link) show the bursts in their
column 10 kHz above the centre, and headless Chromium shows the newest one
on the page. /opt is a folder of the test in a private mount namespace, so
the images go there."""
import errno
import http.client
import io
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest
from PIL import Image

from example_run import EXAMPLES, PREFIX, Copy, stop
from tavexrun import TAVEX, free_port, wait_until

# Every run is bounded from outside, also one that waits to be killed.
NAMESPACE = ["timeout", "300", "unshare", "-m", "sh", "-c",
             'mount --make-rprivate / && mount --bind "$0" /opt && exec "$@"']
RATE = 48000
FFT = 512
BURST_BIN = FFT // 2 + 10000 * FFT / RATE  # +10 kHz, in the image's columns
RECORDING = np.fromfile(os.path.join(EXAMPLES, "data", "ais.cf32"), dtype=np.complex64)


class Program:
    """The example in its copied folder, `tavex -w -p <free port>` under a
    private /opt (with or without the image folder), its output collected."""

    def __init__(self, args=None, image_folder=True, port=None, env=None, files=()):
        self.copy = Copy()
        self.opt = os.path.join(self.copy.root, "opt")
        os.makedirs(os.path.join(self.opt, "kestro", "scripts", "wf" if image_folder else ""))
        for name in files:  # left in the image folder by earlier runs
            with open(os.path.join(self.images(), name), "w") as f:
                f.write("old")
        self.port = port or free_port()
        self.lines = []
        cmd = NAMESPACE + [self.opt, TAVEX, "-w", "-p", str(self.port), "-f", "boot.js"]
        cmd += ["--args", args] if args is not None else []
        self.proc = subprocess.Popen(cmd, cwd=self.copy.folder("waterfall"), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=dict(os.environ, **(env or {})))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def images(self):
        return os.path.join(self.opt, "kestro", "scripts", "wf")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def said(self):
        """The boot task's lines."""
        return [l[len(PREFIX):] for l in list(self.lines) if l.startswith(PREFIX)]

    def wait_said(self, start, timeout=20):
        assert wait_until(lambda: any(l.startswith(start) for l in self.said()), timeout), "\n".join(self.lines)

    def ended(self, timeout=30):
        """The exit status once the program ended by itself."""
        rc = self.proc.wait(timeout)
        self.reader.join(10)
        return rc

    def get(self, uri):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            c.request("GET", uri)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def close(self):
        stop(self.proc)
        self.reader.join(10)
        self.copy.remove()


QUERY = "driver=tavextest,file=../data/ais.cf32,format=CF32,paced=1,rate_ranges=48000:3.2e6"
READY = "page /, images /waterfall, raw IQ /iq: 161.965 MHz, 48000 S/s CF32"


@pytest.fixture(scope="module")
def prog():
    # As a user runs it: until killed.
    p = Program()
    try:
        p.wait_said("page /")
        yield p
    finally:
        p.close()


def listed(prog, at_least):
    """The status JSON once it lists at least that many images."""
    def status():
        s = json.loads(prog.get("/waterfall")[1])
        return s if s["images"] and len(s["images"]) >= at_least else None
    got = []
    assert wait_until(lambda: got.append(status()) or got[-1], 30), "fewer than %d images" % at_least
    return got[-1]


def test_says_where_everything_is_and_goes_on(prog):
    listed(prog, 2)
    assert prog.said() == [READY]
    assert "\tParameter [document_root]=[www]" in prog.lines
    assert prog.proc.poll() is None


def test_raw_iq_stream_gives_the_recordings_samples(prog):
    c = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=10)
    c.request("GET", "/iq")
    r = c.getresponse()
    assert r.status == 200 and r.getheader("Stream-Format") == "RAWCF32/noheaders"
    # Half a second of samples: CF32, a stretch of the looped recording.
    got = np.frombuffer(r.read(RATE // 2 * 8), dtype=np.complex64)
    c.close()
    assert len(got) == RATE // 2
    twice = np.concatenate((RECORDING, RECORDING))
    starts = [i for i in np.flatnonzero(RECORDING == got[0]) if np.array_equal(twice[i:i + len(got)], got)]
    assert len(starts) == 1


def test_waterfall_images_show_the_bursts_in_their_column(prog):
    status = listed(prog, 12)
    assert (status["center_freq"], status["sample_rate"], status["mFFTLength"], status["mFFT_per_seconds"]) == \
        (161.965, RATE, FFT, 50)
    rows = []
    for entry in status["images"]:
        assert entry["file"].startswith("/wf/waterfall-rows_") and entry["file"].endswith(".gif")
        st, gif = prog.get(entry["file"])
        if st == 404:
            continue  # the oldest may have gone meanwhile
        assert st == 200
        # The file is in the image folder, reached through the page folder's link.
        assert os.path.isfile(os.path.join(prog.opt, "kestro", "scripts", "wf", entry["file"][len("/wf/"):]))
        img = Image.open(io.BytesIO(gif))
        assert img.format == "GIF" and img.mode == "P" and img.size[0] == FFT and img.size[1] >= 8
        rows.append(np.array(img))
    pixels = np.concatenate(rows).astype(float)  # palette indices rise with the level
    assert len(pixels) >= 12 * 8

    b = int(round(BURST_BIN))
    band = pixels[:, b - 30:b + 30].mean(axis=1)
    # The mirror band at -10 kHz and the centre see only noise.
    quiet = np.concatenate((pixels[:, FFT - b - 30:FFT - b + 30], pixels[:, FFT // 2 - 30:FFT // 2 + 30]),
                           axis=1).mean(axis=1)
    burst = band > quiet + 40
    # About a fifth of the recording is bursts; the rest is noise.
    assert 0.05 < burst.mean() < 0.5, burst.mean()
    # The bursts' columns: centred on +10 kHz, none beyond 8 kHz from it.
    profile = pixels[burst].mean(axis=0)
    above = np.clip(profile - np.median(profile) - 20, 0, None)
    assert abs((above * np.arange(FFT)).sum() / above.sum() - BURST_BIN) < 4
    assert np.all(np.abs(np.flatnonzero(above) - BURST_BIN) < 8000 * FFT / RATE)
    assert np.all(np.abs(quiet[burst] - quiet[~burst].mean()) < 20)


OLD = ["waterfall-rows_1702000000000.gif", "waterfall-rows_1702000000160.gif", "waterfall-rows_1.gif"]
KEPT = ["other_1702000000000.gif", "waterfall-rows_x.gif", "notes.txt"]


@pytest.mark.parametrize("case", ["timed", "no-image-folder", "no-receiver", "port-taken", "old-images"])
def test_short_runs_say_what_they_did(case):
    held = socket.socket()
    held.bind(("0.0.0.0", 0))
    held.listen()
    empty = tempfile.mkdtemp()
    started_ms = int(time.time() * 1000)
    try:
        p = Program("2", image_folder=case != "no-image-folder",
                    port=held.getsockname()[1] if case == "port-taken" else None,
                    env={"SOAPY_SDR_PLUGIN_PATH": empty} if case == "no-receiver" else None,
                    files=OLD + KEPT if case == "old-images" else ())
        try:
            rc = p.ended()
            said = p.said()
            left = sorted(os.listdir(p.images())) if case == "old-images" else None
        finally:
            p.close()
    finally:
        held.close()
        shutil.rmtree(empty, ignore_errors=True)
    # Without its receiver or its port the example fails, after one line
    # that says why; the taken port ends the program before the script.
    assert rc == (1 if case in ("no-receiver", "port-taken") else 0), "\n".join(p.lines)
    assert said == {
        "timed": [READY, "stopped after 2 s"],
        "no-image-folder": ["no image folder: create /opt/kestro/scripts/wf (www/wf links to it)", READY,
                            "stopped after 2 s"],
        "no-receiver": ["Error : Soapy device [query=%s] cannot be opened." % QUERY],
        "port-taken": [],
        "old-images": ["removed 3 images of earlier runs from /opt/kestro/scripts/wf", READY, "stopped after 2 s"],
    }[case]
    why = {"no-receiver": "Task 0 [boot] unexpected end: no receiver: " + QUERY,
           "port-taken": "\33[43m[ERROR]\33[0m web server cannot listen on TCP port %d: %s" % (
               p.port, os.strerror(errno.EADDRINUSE))}.get(case)
    if why:
        assert why in p.lines
    if case == "no-receiver":
        # No module serves the query's driver: the line says so.
        assert any(l.startswith("SoapySDR: no SoapySDR module for driver=tavextest") for l in p.lines), p.lines
    if case == "old-images":
        # This run's images (named by the time of their first row) and the
        # files that are not the example's images are left.
        mine = [f for f in left if f not in KEPT]
        assert mine and all(int(f[len("waterfall-rows_"):-len(".gif")]) >= started_ms for f in mine), left
        assert set(KEPT) <= set(left)


def test_browser_shows_the_newest_image(prog, tmp_path):
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    listed(prog, 1)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--user-data-dir=%s" % (tmp_path / "profile")):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        d.set_page_load_timeout(30)
        d.get("http://127.0.0.1:%d/" % prog.port)
        assert wait_until(lambda: d.execute_script(
            "var i = document.getElementById('wf'); return i.complete && i.naturalWidth > 0;"), 30)
        assert d.execute_script("return document.getElementById('wf').naturalWidth") == FFT
        src = d.execute_script("return document.getElementById('wf').getAttribute('src')")
        assert src in [e["file"] for e in json.loads(prog.get("/waterfall")[1])["images"]]
        assert d.find_element("id", "info").text.startswith("161.965 MHz, 48000 S/s, 512 bins")
        # The page moves on to newer images.
        assert wait_until(lambda: d.execute_script(
            "return document.getElementById('wf').getAttribute('src')") != src, 30)

        # Opening the page set its colour range: the noise floor blue, the
        # bursts red.
        status = json.loads(prog.get("/waterfall")[1])
        assert (status["mPMin"], status["mPMax"]) == (-70.0, -20.0)
        assert wait_until(lambda: "levels -70 to -20 dB" in d.find_element("id", "info").text, 30)
        set_at = status["images"][-1]["file"]
        status = listed_after(prog, set_at, 6)
        rows, palette = [], None
        for entry in status["images"][-6:]:
            img = Image.open(io.BytesIO(prog.get(entry["file"])[1]))
            palette = np.array(img.getpalette()[:768]).reshape(-1, 3)
            rows.append(np.array(img))
        pixels = np.concatenate(rows).astype(int)
        b = int(round(BURST_BIN))
        quiet = np.concatenate((pixels[:, :b - 40], pixels[:, b + 40:]), axis=1)
        red, green, blue = palette[int(np.median(quiet))]
        assert blue > 2 * max(red, green), (red, green, blue)
        core = pixels[:, b - 5:b + 6]
        bursts = core[core.mean(axis=1) > np.median(quiet) + 80]
        assert len(bursts), "no burst in the images"
        red, green, blue = palette[int(np.median(bursts))]
        assert red > 200 and green < 100 and blue < 50, (red, green, blue)

        # An image that does not load is said on the page.
        assert d.find_element("id", "error").text == ""
        # The next refresh shows a newer image and clears the text, maybe
        # before a poll on a loaded machine sees it: every text is recorded.
        d.execute_script("""
            window.saidTexts = [];
            const e = document.getElementById('error');
            new MutationObserver(() => window.saidTexts.push(e.textContent))
                .observe(e, {childList: true, characterData: true, subtree: true});
            document.getElementById('wf').src = '/wf/gone.gif';""")
        said = []
        assert wait_until(lambda: any("did not load" in t for t in said.extend(
            d.execute_script("return window.saidTexts.splice(0)")) or said), 30), said
        said = [t for t in said if "did not load" in t]
        assert said[0].startswith("image /wf/gone.gif did not load"), said[0]
    finally:
        d.quit()


def listed_after(prog, file, count):
    """The status JSON once it lists count images newer than file."""
    def status():
        s = json.loads(prog.get("/waterfall")[1])
        files = [e["file"] for e in s["images"] or []]
        return s if file in files and len(files) - 1 - files.index(file) >= count else None
    got = []
    assert wait_until(lambda: got.append(status()) or got[-1], 30), "fewer than %d new images" % count
    return got[-1]
