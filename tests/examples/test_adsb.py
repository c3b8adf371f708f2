"""The adsb example on the bundled Mode S recording: every aircraft the
generator sent comes out with its identity, squawk, altitude, velocity and
position, on standard output and, with a broker given, on its MQTT topic."""
import json
import math
import subprocess
import threading


from example_run import SENT, json_lines, lines, wakeups_per_second
from tavexrun import free_port, wait_until



def check_aircraft(updates):
    """Every update is of a sent aircraft; each aircraft's last values are
    the sent ones."""
    assert {u["icao"] for u in updates} == {a["icao"] for a in SENT}
    for a in SENT:
        mine = [u for u in updates if u["icao"] == a["icao"]]
        last = mine[-1]
        assert (last["flight"], last["squawk"], last["alt_ft"]) == (a["flight"], a["squawk"], a["alt_ft"]), last
        assert abs(last["speed_kn"] - math.hypot(a["east_kt"], a["north_kt"])) < 1, last
        track = math.degrees(math.atan2(a["east_kt"], a["north_kt"])) % 360
        assert abs((last["track"] - track + 180) % 360 - 180) < 1, last
        assert last["pos_valid"] is True, last
        # CPR positions are good to about 5 m.
        assert abs(last["lat"] - a["lat"]) < 1e-4 and abs(last["lon"] - a["lon"]) < 1e-4, last
        # No position is reported before both halves of a pair arrived.
        assert all(u["lat"] == 0 and u["lon"] == 0 for u in mine if not u["pos_valid"])


def test_prints_every_aircraft(examples):
    r = examples.run("adsb", "3")
    assert r.returncode == 0, r.stderr
    updates = json_lines(r.stdout)
    check_aircraft(updates)
    assert lines(r.stdout)[-1] == "%d aircraft updates" % len(updates)
    assert r.stdout.endswith("\nNo running task, ending.\n\n")


def test_posts_every_update_to_the_broker(examples, broker):
    got = []
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "site/adsb", "-W", "60"],
                           stdout=subprocess.PIPE, text=True)
    reader = threading.Thread(target=lambda: got.extend(sub.stdout), daemon=True)
    reader.start()
    try:
        # The subscriber is known to the broker before anything is posted.
        assert any(broker.subscriptions() >= 1 for _ in range(10))
        r = examples.run("adsb", "2;127.0.0.1:%d;site/adsb" % broker.port)
        wait_until(lambda: len(got) >= len(json_lines(r.stdout)), 10)
    finally:
        sub.terminate()
        sub.wait(timeout=10)
        reader.join(timeout=10)
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout)[0] == "posting to site/adsb on 127.0.0.1:%d" % broker.port
    printed = json_lines(r.stdout)
    assert [json.loads(l) for l in got] == printed
    check_aircraft(printed)


def test_an_absent_broker_is_a_failure(examples):
    port = free_port()
    r = examples.run("adsb", "1;127.0.0.1:%d" % port)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "\nTask 0 [boot] unexpected end: no bridge to broker 127.0.0.1:%d (the MQTT line above says why)\n" % port in r.stderr
    assert json_lines(r.stdout) == []


def test_without_the_receiver_it_says_so_and_fails(examples):
    r = examples.run("adsb", "1", env={"SOAPY_SDR_PLUGIN_PATH": examples.root})
    assert r.returncode == 1, r.stderr
    query = "driver=tavextest,file=../data/adsb.cs16,format=CS16,paced=1,mtu=131072"
    assert lines(r.stdout) == ["Error : Soapy device [query=%s] cannot be opened." % query]
    assert "\nTask 0 [boot] unexpected end: no receiver: %s\n" % query in r.stderr


def test_waits_for_blocks_instead_of_polling(examples):
    """The chain wakes for the work there is (reads of the receiver, a block
    every 200 ms), not to look for blocks, tasks or requests: a look every
    10-50 ms made it about 220 a second, idle threads of the hub and the
    receiver that looked every 100 ms about 70, and reading each of the
    device's 131072-sample reads in two halves about 47 (now about 33)."""
    rate = wakeups_per_second(examples, "adsb", '"icao"')
    assert rate < 42, rate
