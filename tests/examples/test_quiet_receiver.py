"""Examples beside a receiver that stops sending or a broker that stalls:
a timed run ends on time, and the receiver is read on whatever the broker
does."""
import os
import re
import signal
import time

import pytest

from example_run import json_lines, lines, stop
from tavexrun import program_with_conf, time_bound_ms, wait_until


def play_once(examples, name):
    """The copy's receiver plays its recording once, then sends nothing."""
    path = os.path.join(examples.folder(name), "boot.js")
    text = open(path).read()
    text, n = re.subn(r'"(driver=tavextest,[^"]*)"', r'"\1,loop=0"', text, count=1)
    assert n == 1
    open(path, "w").write(text)


@pytest.mark.parametrize("name, args, rc, said", [
    ("adsb", "2", 0, "aircraft updates"),
    ("ais", "2", 0, "vessel updates"),
    ("record", "2;cap.cs16", 1, "unexpected end: the receiver stopped sending: "),
])
def test_a_timed_run_ends_on_time_when_the_receiver_stops_sending(examples, name, args, rc, said):
    play_once(examples, name)
    start = time.monotonic()
    r = examples.run(name, args, timeout=time_bound_ms(60000) / 1000)
    took = time.monotonic() - start
    assert r.returncode == rc, r.stdout + r.stderr
    assert said in r.stdout + r.stderr, r.stdout + r.stderr
    # 2 s asked for (the record example gives a late receiver 3 s more).
    assert took < time_bound_ms(12000) / 1000, took


def test_the_record_example_tells_a_slow_receiver_from_a_stopped_one(examples):
    """At 3 % of its rate the receiver still sends, yet not one 0.2 s block
    of it comes within the 5 s the example waits: it says so rather than
    that the receiver stopped (which the test above shows)."""
    path = os.path.join(examples.folder("record"), "boot.js")
    text, n = re.subn(r'paced=1"', 'paced=0.03"', open(path).read(), count=1)
    assert n == 1
    open(path, "w").write(text)
    r = examples.run("record", "2;cap.cs16", timeout=time_bound_ms(60000) / 1000)
    assert r.returncode == 1, r.stdout + r.stderr
    said = r.stdout + r.stderr
    assert "unexpected end: the receiver was sending too slowly: " in said, said
    assert "stopped sending" not in said, said


def test_adsb_reads_its_receiver_on_while_the_broker_stalls(examples, broker, tmp_path):
    """A broker stopped (SIGSTOP) for 10 s: the publish queue (2 messages
    here, so that the recording's few updates fill it) is full within the
    broker's 5 s of grace, and the example counts the updates it cannot
    post instead of waiting for room."""
    program = program_with_conf(str(tmp_path), "[mailbox]\ncapacity = 2\n")
    proc, log = examples.start("adsb", "0;127.0.0.1:%d;site/adsb" % broker.port, program=program)
    try:
        # Stalled before the first update is posted.
        assert wait_until(lambda: "posting to" in open(log).read(), 30), open(log).read()
        broker.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(10)
        finally:
            broker.proc.send_signal(signal.SIGCONT)
        time.sleep(2)
    finally:
        stop(proc)
    text = open(log).read()
    m = re.search(r"stopped after \d+ s: (\d+) aircraft updates(?: \((\d+) not posted, the broker away or slow\))?; "
                  r"receiver: (\d+) overflows, (\d+) dropped blocks", text)
    assert m, text[-3000:]
    updates, unposted, overflows, dropped = (int(g or 0) for g in m.groups())
    assert (overflows, dropped) == (0, 0), text[-3000:]
    assert unposted > 0 and updates > unposted, text[-3000:]
