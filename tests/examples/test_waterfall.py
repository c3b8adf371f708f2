"""The waterfall example on the bundled AIS recording, in web mode on a free
port: the raw IQ stream gives the recording's CF32 samples, the listed GIF
images (read through the page folder's link) show the bursts in their
column 10 kHz above the centre, and headless Chromium shows the newest one
on the page. /opt is a folder of the test in a private mount namespace, so
the images go there."""
import errno
import http.client
import io
import os
import re
import shutil
import signal
import socket
import tempfile
import time

import numpy as np
import pytest
from PIL import Image

from tavexrun import wait_until
from waterfall_run import (BURST_BIN, FFT, QUERY, RATE, READY, RECORDING, Program, browser, drawn, listed,
                           listed_after)


@pytest.fixture(scope="module")
def prog():
    # As a user runs it: until killed.
    p = Program()
    try:
        p.wait_said("page /")
        yield p
    finally:
        p.close()


def test_says_where_everything_is_and_goes_on(prog):
    listed(prog, 2)
    assert prog.said() == [READY]
    assert "\tParameter [document_root]=[www]" in prog.lines
    # The root said is the one served, not the default the boot replaced.
    assert [l for l in prog.lines if "WebServer root in" in l] == ["[INFO] WebServer root in : www"]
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


def test_raw_iq_client_lines_come_as_they_are_said(prog):
    """Standard output is a pipe here, as under a service manager: the
    stream's lines for a /iq client waited there until the next script line
    or the client's end."""
    said = ("WWW stream IQ : new RawCF32 connection", "WWW stream IQ : Packet size = ",
            "WWW stream IQ closing connection, ")

    def counts():
        return [sum(1 for l in list(prog.lines) if l.startswith(s)) for s in said]
    # Clients of other tests have said their end.
    assert wait_until(lambda: counts()[0] == counts()[2], 10), prog.lines[-20:]
    before = counts()
    c = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=10)
    r = None
    try:
        c.request("GET", "/iq")
        r = c.getresponse()
        assert len(r.read(RATE // 10 * 8)) == RATE // 10 * 8
        # While the client reads: its first two lines.
        assert wait_until(lambda: counts()[:2] == [before[0] + 1, before[1] + 1], 10), prog.lines[-20:]
        assert counts()[2] == before[2]
    finally:
        if r:
            r.close()  # the socket is the reply's too
        c.close()
    assert wait_until(lambda: counts() == [n + 1 for n in before], 10), prog.lines[-20:]


def test_waterfall_images_show_the_bursts_in_their_column(prog):
    status = listed(prog, 12)
    assert (status["center_freq"], status["sample_rate"], status["mFFTLength"], status["mFFT_per_seconds"]) == \
        (161.965, RATE, FFT, 50)
    rows = []
    for entry in status["images"]:
        assert re.fullmatch(r"/wf/waterfall-rows-\d+_\d+\.gif", entry["file"]), entry["file"]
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


# Images of runs over long ago: of an older version of the example (one
# name for every run) and of a run named after its start.
OLD = ["waterfall-rows_1702000000000.gif", "waterfall-rows_1702000000160.gif", "waterfall-rows_1.gif",
       "waterfall-rows-1702000000000_1702000000100.gif"]
KEPT = ["other_1702000000000.gif", "waterfall-rows_x.gif", "notes.txt"]


def running(now_ms):
    """The images of a waterfall running beside: its newest is a second old,
    its oldest (of a slow receiver) 20 minutes; none of them is old."""
    start = now_ms - 30 * 60 * 1000
    return ["waterfall-rows-%d_%d.gif" % (start, t) for t in (now_ms - 20 * 60 * 1000, now_ms - 1000)]


# The image folder that cannot be used, and the line that says why: it was
# "no image folder: create ..." for all (also for a folder that exists),
# then the program went on with status 0 and no image for the page. A full
# one was said by no line at all (the example's end pointed at it).
FOLDER_FAULTS = {
    "full-image-folder": "image folder /opt/kestro/scripts/wf is full: " + os.strerror(errno.ENOSPC),
    "no-image-folder": "image folder /opt/kestro/scripts/wf does not exist",
    "read-only-image-folder": "image folder /opt/kestro/scripts/wf is not writable: " + os.strerror(errno.EROFS),
    "image-folder-of-another-user": "image folder /opt/kestro/scripts/wf is not writable: " +
                                    os.strerror(errno.EACCES),
}


@pytest.mark.parametrize("case", ["timed", "no-receiver", "port-taken", "old-images"] + list(FOLDER_FAULTS))
def test_short_runs_say_what_they_did(case):
    held = socket.socket()
    held.bind(("0.0.0.0", 0))
    held.listen()
    empty = tempfile.mkdtemp()
    started_ms = int(time.time() * 1000)
    kept = KEPT + running(started_ms)
    try:
        p = Program("2", image_folder=case != "no-image-folder",
                    port=held.getsockname()[1] if case == "port-taken" else None,
                    env={"SOAPY_SDR_PLUGIN_PATH": empty} if case == "no-receiver" else None,
                    files=OLD + kept if case == "old-images" else (),
                    images={"read-only-image-folder": "read-only", "full-image-folder": "full"}.get(case),
                    nobody=case == "image-folder-of-another-user")
        try:
            rc = p.ended()
            said = p.said()
            left = sorted(os.listdir(p.images())) if case == "old-images" else None
        finally:
            p.close()
    finally:
        held.close()
        shutil.rmtree(empty, ignore_errors=True)
    # Without its receiver, its port or its image folder the example fails,
    # after one line that says why; the taken port ends the program before
    # the script.
    assert rc == (0 if case in ("timed", "old-images") else 1), "\n".join(p.lines)
    assert said == {
        "timed": [READY, "stopped after 2 s"],
        "no-receiver": ["Error : Soapy device [query=%s] cannot be opened." % QUERY],
        "port-taken": [],
        "old-images": ["removed 4 images of earlier runs from /opt/kestro/scripts/wf", READY, "stopped after 2 s"],
    }.get(case, [])
    if case in FOLDER_FAULTS:
        said_why = [l for l in p.lines if re.fullmatch(re.escape("\33[43m[ERROR]\33[0m waterfall ") +
                                                     r"waterfall-rows-\d+: " + re.escape(FOLDER_FAULTS[case]), l)]
        assert len(said_why) == 1, p.lines
        assert "Task 0 [boot] unexpected end: no waterfall: its images cannot be written into " \
               "/opt/kestro/scripts/wf (the line above says why)" in p.lines
    why = {"no-receiver": "Task 0 [boot] unexpected end: no receiver: " + QUERY,
           "port-taken": "\33[43m[ERROR]\33[0m web server cannot listen on TCP port %d: %s" % (
               p.port, os.strerror(errno.EADDRINUSE))}.get(case)
    if why:
        assert why in p.lines
    if case == "no-receiver":
        # No module serves the query's driver: the line says so.
        assert any(l.startswith("SoapySDR: no SoapySDR module for driver=tavextest") for l in p.lines), p.lines
    if case == "old-images":
        # This run's images (named by its start and the time of their first
        # row), those of the running waterfall and the files that are not
        # the example's images are left.
        mine = [f for f in left if f not in kept]
        runs = {f[:f.rindex("_")] for f in mine}
        assert len(runs) == 1 and int(runs.pop()[len("waterfall-rows-"):]) >= started_ms, left
        assert all(int(f[f.rindex("_") + 1:-len(".gif")]) >= started_ms for f in mine), left
        assert set(kept) <= set(left)


def test_browser_draws_the_listed_images(prog, tmp_path):
    listed(prog, 1)
    d = browser(tmp_path / "profile")
    try:
        d.get("http://127.0.0.1:%d/" % prog.port)
        assert wait_until(lambda: drawn(d).get("draws", 0) >= 1, 30)
        assert d.execute_script("return document.getElementById('wf').width") == FFT
        first = drawn(d)
        assert 1 <= first["images"] <= 64
        assert d.find_element("id", "info").text.startswith("161.965 MHz, 48000 S/s, 512 bins")
        # The page moves on to newer images.
        assert wait_until(lambda: drawn(d)["newest"] > first["newest"], 30)

        # Opening the page set its colour range: the noise floor blue, the
        # bursts red.
        status = prog.status()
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

        # Images that do not reach the page (the link to their folder gone)
        # are said on the page until they come again.
        assert d.find_element("id", "error").text == ""
        link = os.path.join(prog.copy.folder("waterfall"), "www", "wf")
        os.rename(link, link + ".away")
        try:
            assert wait_until(lambda: "did not load" in d.find_element("id", "error").text, 30)
            said = d.find_element("id", "error").text
            assert re.fullmatch(r"image /wf/waterfall-rows-\d+_\d+\.gif did not load: the images are written to "
                                r"/opt/kestro/scripts/wf and served through the link www/wf", said), said
        finally:
            os.rename(link + ".away", link)
        assert wait_until(lambda: d.find_element("id", "error").text == "", 30)
    finally:
        d.quit()


def test_two_waterfalls_keep_their_own_images():
    # A second waterfall started beside a running one: the same folder, the
    # same image folder, another port.
    first = Program()
    second = None
    try:
        first.wait_said("page /")
        before = [e["file"] for e in listed(first, 20)["images"]]
        second = Program(beside=first)
        second.wait_said("page /")
        assert second.said() == [READY], second.lines
        theirs = [e["file"] for e in listed(second, 4)["images"]]

        # The first one's images are still there, but for those it let go itself.
        for f in before:
            st = first.get(f)[0]
            assert st == 200 or f not in [e["file"] for e in first.status()["images"]], (f, st)
        # Both go on, each listing and serving its own images.
        for p, mine, other in ((first, before, theirs), (second, theirs, before)):
            files = [e["file"] for e in listed_after(p, mine[-1], 4)["images"]]
            assert not set(files) & set(other)
            assert len({f[:f.rindex("_")] for f in files}) == 1
            assert all(p.get(f)[0] == 200 for f in files[-4:])
            assert p.proc.poll() is None
    finally:
        if second:
            second.close()
        first.close()


def first_row_ms(file):
    """The time of an image's first row, from its name."""
    return int(file[file.rindex("_") + 1:-len(".gif")])


def test_nobody_on_the_raw_stream_is_no_loss_of_the_receiver():
    """The /iq queue filled up while no client read it (after 25 blocks, 5 s
    of signal at most): from then on every block of it counted among the
    receiver's dropped blocks, and "outQueue ... full" was said every
    minute."""
    p = Program("0")
    try:
        p.wait_said("page /")
        start = first_row_ms(listed(p, 1)["images"][0]["file"])

        def signal_ms():
            return first_row_ms(p.status()["images"][-1]["file"]) - start
        # Twice what the queue holds has passed the hub.
        assert wait_until(lambda: signal_ms() > 10000, 60), signal_ms()
        # The program itself (timeout(1) runs it) says its counts as it stops.
        with open("/proc/%d/task/%d/children" % (p.proc.pid, p.proc.pid)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGINT)
        p.ended()
    finally:
        p.close()
    stopped = [l for l in p.said() if l.startswith("stopped after")]
    assert len(stopped) == 1 and re.fullmatch(r"stopped after \d+ s: receiver: 0 overflows, 0 dropped blocks",
                                              stopped[0]), p.lines
    assert not [l for l in p.lines if "outQueue" in l or ("dropped" in l and not l.startswith("(boot:0)> "))], p.lines


def test_a_full_disk_is_said_once_and_the_waterfall_goes_on():
    """Images stopped once a 64 KiB image folder was full, and nothing said
    so."""
    full = re.escape("\33[43m[ERROR]\33[0m waterfall ") + r"waterfall-rows-\d+: " + re.escape(
        "cannot write images into /opt/kestro/scripts/wf: %s; no new images until a write succeeds" %
        os.strerror(errno.ENOSPC))

    def said():
        return [l for l in p.lines if re.fullmatch(full, l)]
    p = Program("0", images="64k")
    try:
        p.wait_said("page /")
        assert wait_until(lambda: said(), 60), p.lines
        # Three more seconds of signal through the raw stream: the waterfall
        # had those blocks too, and every image of them found the disk full.
        c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
        c.request("GET", "/iq")
        assert len(c.getresponse().read(3 * RATE * 8)) == 3 * RATE * 8
        c.close()
        assert len(said()) == 1, p.lines
        assert p.proc.poll() is None
        # What was written stays listed and served.
        images = p.status()["images"]
        assert images and p.get(images[-1]["file"])[0] == 200
    finally:
        p.close()
