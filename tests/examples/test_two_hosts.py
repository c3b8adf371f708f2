"""The two-hosts example: a counting tavex (with the task-control API) and
the adsb example on the recording meet through a mosquitto broker; the
counter's shared store, read through GET /api/tasks, holds the first
host's aircraft."""
import json
import urllib.request

import pytest

from example_run import SENT, json_lines, lines, stop
from tavexrun import TAVEX, Broker, control_program, free_port, port_open, program_with_conf, wait_until


def store(port, name):
    """The objects of shared store `name` from the task-control status, or None."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/tasks" % port, timeout=5) as r:
            doc = json.loads(r.read())
    except OSError:
        return None
    for s in doc["sharedmaps"]:
        if s["name"] == name:
            return {o["key_name"]: json.loads(o["stored_value"]) for o in s["objects"]}
    return None


def seen(counts):
    return set(i for c in (counts or {}).values() for i in c["icao"])


def test_second_host_counts_the_first_hosts_aircraft(examples, broker):
    # The counter's task-control API on a port of its own (remote_control/listen).
    program, port = control_program(examples.root)
    counter, log = examples.start("two-hosts", "127.0.0.1:%d;tavex/adsb" % broker.port, options=["-c"],
                                  program=program)
    try:
        # The counter's box has subscribed before the first host posts.
        assert wait_until(lambda: broker.subscriptions() >= 1, 30), open(log).read()
        r = examples.run("adsb", "2;127.0.0.1:%d" % broker.port)
        assert r.returncode == 0, r.stderr
        want = {a["icao"] for a in SENT}
        assert {u["icao"] for u in json_lines(r.stdout)} == want
        assert wait_until(lambda: seen(store(port, "aircraft")) == want, 20), (store(port, "aircraft"),
                                                                                open(log).read())
        counts = store(port, "aircraft")
        for minute, c in counts.items():
            assert len(minute) == 16 and minute[13] == ":"
            assert c["aircraft"] == len(c["icao"]) == len(set(c["icao"])) and c["icao"] == sorted(c["icao"])
        assert counter.poll() is None
    finally:
        stop(counter)
    out = lines(open(log).read())
    assert out[0] == "counting aircraft from tavex/adsb on 127.0.0.1:%d" % broker.port
    # One line per aircraft new in its minute, the count going up.
    assert len(out) - 1 == sum(c["aircraft"] for c in counts.values())


# As the README's command runs it, with the task-control API (-c), and
# without.
WITH_CONTROL = [False, True]


class Ended:
    def __init__(self, returncode, out):
        self.returncode, self.stdout, self.stderr = returncode, out, out


def run_counter(examples, args, control, conf=""):
    """Without -c the program ends with the count; with it, it stays up for
    the API after a failure too (it ended with status 1): the failure is
    awaited, the program found up, then stopped."""
    if not control:
        return examples.run("two-hosts", args, program=program_with_conf(examples.root, conf) if conf else TAVEX)
    program, port = control_program(examples.root, conf)
    counter, log = examples.start("two-hosts", args, options=["-c"], program=program)
    try:
        assert wait_until(lambda: "unexpected end" in open(log).read(), 30), open(log).read()
        assert not wait_until(lambda: counter.poll() is not None, 1.0) and port_open(port), open(log).read()
    finally:
        stop(counter)
    return Ended(counter.returncode, open(log).read())


@pytest.mark.parametrize("control", WITH_CONTROL)
def test_an_absent_broker_is_a_failure(examples, control):
    port = free_port()
    r = run_counter(examples, "127.0.0.1:%d" % port, control)
    assert r.returncode == (-15 if control else 1)
    assert "ERROR : Could not connect to MQTT on 127.0.0.1:%d, check parameters.\n" % port in r.stderr
    assert "\nTask 0 [boot] unexpected end: no bridge to broker 127.0.0.1:%d (the MQTT line above says why)\n" \
        % port in r.stderr
    if not control:
        assert r.stdout.endswith("\nNo running task, ending.\n\n"), r.stdout


@pytest.mark.parametrize("control", WITH_CONTROL)
def test_a_refused_login_is_said_as_such_not_as_an_absent_broker(examples, control):
    broker = Broker(users={"site": "right"})
    try:
        r = run_counter(examples, "127.0.0.1:%d" % broker.port, control, "[mqtt]\nlogin = site\npass = wrong\n")
    finally:
        broker.stop()
    assert r.returncode == (-15 if control else 1)
    assert "ERROR : MQTT on 127.0.0.1:%d : the broker refused the login, check parameters.\n" % broker.port \
        in r.stderr, r.stderr
    assert "not reached" not in r.stderr and "Could not connect" not in r.stderr


def test_a_duration_with_task_control_ends_the_counting_and_says_why_the_program_stays(examples, broker):
    program, port = control_program(examples.root)
    said = ("counted for 2 s; the counts stay in the shared store \"aircraft\"; with -c the program keeps "
            "serving them until stopped (Ctrl+C)")
    counter, log = examples.start("two-hosts", "127.0.0.1:%d;tavex/adsb;2" % broker.port, options=["-c"],
                                  program=program)
    try:
        assert wait_until(lambda: said in open(log).read(), 30), open(log).read()
        # Up for the task-control API once the task is gone.
        assert counter.poll() is None and port_open(port)
    finally:
        stop(counter)
    # Without -c the program ends with the counting.
    r = examples.run("two-hosts", "127.0.0.1:%d;tavex/adsb;1" % broker.port)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout)[-1] == said.replace("2 s", "1 s")


def test_a_broker_that_wants_a_login_gets_the_configured_one(examples):
    """Both examples ask for the login of conf/tavex.conf beside the program:
    with it set there, a broker that refuses anonymous clients works without
    editing a script."""
    login = ("site", "s3cret pass")
    broker = Broker(users=dict([login]))
    conf = "[mqtt]\nlogin = %s\npass = %s\n" % login
    program, port = control_program(examples.root, conf)
    site = program_with_conf(examples.root + "/site", conf)
    counter, log = examples.start("two-hosts", "127.0.0.1:%d" % broker.port, options=["-c"], program=program)
    try:
        assert wait_until(lambda: broker.subscriptions() >= 1, 30), open(log).read()
        r = examples.run("adsb", "2;127.0.0.1:%d" % broker.port, program=site)
        assert r.returncode == 0, r.stderr
        want = {a["icao"] for a in SENT}
        assert wait_until(lambda: seen(store(port, "aircraft")) == want, 20), open(log).read()
    finally:
        stop(counter)
        broker.stop()
