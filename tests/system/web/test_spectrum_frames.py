"""Spectrum frames of a null receiver's hub on the web harness: the head,
frames against a numpy model, the receiver's start and stop, the port and
worker released, and a stalled client's bounded backlog."""
import re
import struct
import time

import numpy as np
import pytest

from webharness import Harness, StreamClient, wait_for

HEAD = struct.Struct("<Hqq")


def model_centi(n, rate, offset, amp):
    k = np.arange(n)
    x = amp * np.exp(2j * np.pi * offset * k / rate)
    w = 0.3635819 - 0.4891775 * np.cos(2 * np.pi * k / (n - 1)) + 0.1365995 * np.cos(4 * np.pi * k / (n - 1)) \
        - 0.0106411 * np.cos(6 * np.pi * k / (n - 1))
    with np.errstate(divide="ignore"):
        levels = 20 * np.log10(np.abs(np.fft.fft(x * w)) / n)
    levels = np.concatenate((levels[n // 2:], levels[:n // 2]))
    return levels


def state(h, uri):
    w = h.ask("spectrumstate " + uri, "spectrumstate")[-1].split()
    return {"requests": w[3], "ports": int(w[5]), "active": int(w[7]), "most": int(w[9])}


def read_frame(c, n):
    head = HEAD.unpack(c.read(HEAD.size))
    levels = np.frombuffer(c.read(2 * head[0]), dtype="<i2").astype(int)
    return head, levels


@pytest.fixture
def harness(tmp_path):
    h = Harness(str(tmp_path))
    yield h
    h.close()


def test_tone_frames_match_the_model_and_the_stream_ends_cleanly(harness):
    n, fps, rate, offset, amp = 1024, 10, 102400, 5000.0, 0.5
    assert harness.ask("fftstream /spec %d %d %d %g %g" % (n, fps, rate, offset, amp), "fftstream")[-1] == "fftstream /spec 1"
    c = StreamClient(harness, "/spec")
    head = c.head()
    assert head.startswith("HTTP/1.1 200 OK")
    for line in ("Content-Type: application/octet-stream", "Cache-Control: no-cache, no-store, must-revalidate",
                 "Stream-Format: fftdata/raw"):
        assert line in head.split("\r\n")
    model = model_centi(n, rate, offset, amp)
    near = np.nonzero(model > -90)[0]
    for _ in range(4):
        (count, centre, r), levels = read_frame(c, n)
        assert count == n and r == rate and len(levels) == n
        # 20000 marks levels outside -200..200 dB: rounding-floor bins here.
        assert int(np.argmax(np.where(levels == 20000, -99999, levels))) == n - n // 2 + round(offset * n / rate)
        want = np.trunc(100 * model[near]).astype(int)
        assert np.abs(levels[near] - want).max() <= 1
    st = state(harness, "/spec")
    assert st["requests"].startswith("S") and st["ports"] == 1 and st["active"] == 1
    c.close()
    # The next failed write ends the stream: stop request, port unplugged,
    # worker joined. The stop goes on to the receiver through the hub's
    # command thread, which may take it after the stream has ended.
    def ended():
        st = state(harness, "/spec")
        return st["active"] == 0 and st["ports"] == 0 and re.fullmatch("ST+", st["requests"])
    wait_for(ended, timeout=30, what="the stream's end and the receiver's stop")


def test_zero_samples_give_20000(harness):
    harness.ask("fftstream /zero 256 10 25600 0 0", "fftstream")
    c = StreamClient(harness, "/zero")
    c.head()
    (count, _, _), levels = read_frame(c, 256)
    assert count == 256 and (levels == 20000).all()
    c.close()


def test_a_stalled_client_never_has_more_than_fps_frames_waiting(harness):
    fps = 5
    harness.ask("fftstream /slow 65535 %d 1000000 1000 0.5" % fps, "fftstream")
    c = StreamClient(harness, "/slow", rcvbuf=4096)
    c.head()
    wait_for(lambda: state(harness, "/slow")["most"] >= fps, timeout=60, what="a full backlog")
    time.sleep(1.0)  # more frames made while stalled are dropped, not queued
    assert state(harness, "/slow")["most"] == fps
    c.close()
    wait_for(lambda: state(harness, "/slow")["active"] == 0, timeout=60, what="the stream's end")
    assert state(harness, "/slow")["ports"] == 0


def test_open_ranges_are_refused(harness):
    for n, fps in ((1, 10), (65536, 10), (256, 0)):
        reply = harness.ask("fftstream /bad%d %d %d 25600 0 0" % (n, n, fps), "fftstream")[-1]
        assert " refused " in reply, reply
