"""A channel of a channelizer under remote control over HTTP (curl): one
channel over a receiver of our SoapySDR test module, whose call log shows
the tune that reached the "hardware", and one over a sample queue."""
import json
import subprocess

import pytest

from webharness import Harness, wait_for

KEYS = ["uuid", "center", "offset", "bandwidth", "samplerate", "streaming", "minrx", "maxrx", "srrx",
        "physical_device", "device_name", "device_serial"]


@pytest.fixture
def web(tmp_path):
    h = Harness(str(tmp_path))
    h.log = tmp_path / "calls.log"
    q = "driver=tavextest,serial=RC1,freq_ranges=24e6:1766e6,rate=2048000,freq=100e6,log=%s" % h.log
    assert h.ask("control /ctl/radio soapy " + q, "control")[-1] == "control /ctl/radio"
    assert h.ask("control /ctl/queue queue", "control")[-1] == "control /ctl/queue"
    yield h
    h.close()


def curl(web, uri, *args):
    r = subprocess.run(["curl", "-s", "-m", "10", "-i"] + list(args) + ["http://127.0.0.1:%d%s" % (web.port, uri)],
                       capture_output=True, timeout=30)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close" % len(
        body), head
    return json.loads(body, object_pairs_hook=list)


def state(web, uri):
    pairs = curl(web, uri)
    assert [k for k, _ in pairs] == KEYS
    return dict(pairs)


def post(web, uri, form):
    return dict(curl(web, uri, "-d", form))["status"]


def channel(web, uri, what="offset"):
    return web.ask("channel %s %s" % (uri, what), "channel")[-1].split()


def test_state_of_a_channel_on_a_receiver_and_on_a_queue(web):
    s = state(web, "/ctl/radio")
    assert len(s["uuid"]) == 36
    assert (s["center"], s["offset"], s["bandwidth"], s["samplerate"], s["streaming"]) == (100000000, 0, 50000,
                                                                                         50000, False)
    rates = [l.split()[1] for l in web.log.read_text().splitlines() if l.startswith("setSampleRate")]
    assert (s["minrx"], s["maxrx"], s["physical_device"]) == (24000000, 1766000000, True)
    assert s["srrx"] == int(float(rates[-1])) > 0
    assert (s["device_name"], s["device_serial"]) == ("tavextest", "RC1")

    q = state(web, "/ctl/queue")
    assert q["center"] == 0 and q["bandwidth"] == 50000
    assert [q[k] for k in KEYS[6:]] == [0, 0, 0, False, "", ""]

    # While the channel streams its receiver is still found.
    channel(web, "/ctl/radio", "start")
    s = state(web, "/ctl/radio")
    assert s["streaming"] is True and s["physical_device"] is True and s["maxrx"] == 1766000000
    channel(web, "/ctl/radio", "stop")

    # Detached: no uuid, zeros, and every action refused.
    channel(web, "/ctl/queue", "release")
    q = state(web, "/ctl/queue")
    assert q == dict(zip(KEYS, [None, 0, 0, 0, 0, False, 0, 0, 0, False, "", ""]))
    assert post(web, "/ctl/queue", "action=shift&offset=5") is False
    assert post(web, "/ctl/queue", "action=tune&freq=5") is False


def test_shift_and_refusals(web):
    assert post(web, "/ctl/radio", "action=shift&offset=-250.5") is True
    assert channel(web, "/ctl/radio")[3] == "-250.500000"
    assert state(web, "/ctl/radio")["offset"] == -250.5
    assert post(web, "/ctl/radio", "action=shift&offset=zz") is True
    assert state(web, "/ctl/radio")["offset"] == 0
    for form in ["", "offset=5", "action=shift", "action=tune", "action=Shift&offset=1", "action=stop&freq=1"]:
        assert post(web, "/ctl/radio", form) is False, form
    # Query string, as a form body.
    assert dict(curl(web, "/ctl/radio?action=shift&offset=1000", "-X", "POST"))["status"] is True
    assert state(web, "/ctl/radio")["offset"] == 1000


@pytest.mark.parametrize("freq,status,tuned", [
    ("145800000", True, True),
    ("24000000", False, False),     # the bounds are excluded
    ("1766000000", False, False),
    ("10", False, False),
    ("abc", False, False),          # no digits: 0
])
def test_tune_moves_the_receiver_and_centres_the_channel(web, freq, status, tuned):
    assert post(web, "/ctl/radio", "action=shift&offset=3000") is True
    assert post(web, "/ctl/radio", "action=tune&freq=" + freq) is status
    assert state(web, "/ctl/radio")["offset"] == 0
    calls = web.log.read_text().splitlines()
    assert ("setFrequency %s" % freq in calls) is tuned
    assert not any(c.startswith("setFrequency") and "refused" in c for c in calls)
    # A channel on a queue has no receiver to tune.
    assert post(web, "/ctl/queue", "action=tune&freq=" + freq) is False


# A task reading the receiver of argv(0) into a queue of its own: it says
# when it streams, then reads until its blocks come at 145.8 MHz.
READER = """
    var r = Soapy.makeDevice({query: argv(0)});
    var q = Queues.create("reader");
    function next() {
        for (var t = 0; t < 20000; t += 5) {
            while (q.getSize() > 0) { var b = q.dequeue(); if (b.getLength() > 0) return b; }
            sleep(5);
        }
        return null;
    }
    print("reader streams " + q.readFromRx(r, {}) + " " + (next() !== null));
    var b = next();
    while (b && b.getCenterFrequency() != 145.8) b = next();
    print("reader at " + (b ? b.getCenterFrequency() : null));
    q.stop();
"""


@pytest.mark.parametrize("reader", [False, True], ids=["channel alone", "another task reads"])
def test_a_tune_that_moves_a_stream_other_tasks_read_says_so(tmp_path, reader):
    """The channel streams, and maybe a task reads the receiver too: a tune
    moves the stream, and when the task reads it the program says so on
    standard error in the line a task's own retune gives. The channel's own
    reading is not another reader."""
    h = Harness(str(tmp_path))
    try:
        log = tmp_path / "calls.log"
        q = "driver=tavextest,serial=RC2,freq_ranges=24e6:1766e6,rate=2048000,freq=100e6,paced=1,log=%s" % log
        assert h.ask("control /ctl/shared soapy " + q, "control")[-1] == "control /ctl/shared"
        channel(h, "/ctl/shared", "start")
        if reader:
            (tmp_path / "reader.js").write_text(READER)
            h.task(str(tmp_path / "reader.js"), q)
            h.wait_line(lambda l: l.endswith("reader streams true true"), timeout=30, what="the reader")
        wait_for(lambda: "activateStream" in log.read_text().splitlines(), 30, "the stream")
        assert post(h, "/ctl/shared", "action=tune&freq=145800000") is True
        wait_for(lambda: "setFrequency 145800000" in log.read_text().splitlines(), 30, "the tune")
        if reader:
            h.wait_line(lambda l: l.endswith("reader at 145.8"), timeout=30, what="the reader retuned")
        said = [l for l in h.errors() if "Warning" in l]
        assert said == (["Warning : receiver tavextest:RC2 retuned to 145.800000 MHz: its stream has 1 other reader"]
                        if reader else []), h.errors()
        calls = log.read_text().splitlines()
        assert "deactivateStream" not in calls[calls.index("activateStream"):calls.index("setFrequency 145800000")]
        channel(h, "/ctl/shared", "stop")
    finally:
        h.close()
