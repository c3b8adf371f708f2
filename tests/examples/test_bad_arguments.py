"""Every example refuses a bad argument, and a required resource it cannot
get, with one line naming it and exit status 1, before it starts work."""
import http.server
import os
import threading

import pytest

from example_run import lines
from tavexrun import free_port

USAGE = {
    "passes": 'usage: --args "latitude;longitude;altitude_m[;hours[;file.tle]]"',
    "two-hosts": 'usage: --args "host:port[;topic[;seconds]]"',
    "aprs": 'usage: --args "FROM[-SSID];TO[-SSID];information[;file.wav]"',
}

BAD = [
    ("passes", "abc;2.35;35", 'latitude: "abc" is not a number from -90 to 90'),
    ("passes", "48,85;2.35;35", 'latitude: "48,85" is not a number from -90 to 90'),
    ("passes", "95;2.35;35", 'latitude: "95" is not a number from -90 to 90'),
    ("passes", "48.85;;35", 'longitude: "" is not a number from -180 to 180'),
    ("passes", "48.85;2.35;high", 'altitude (m): "high" is not a number from -500 to 100000'),
    ("passes", "48.85;2.35;35;12h", 'hours: "12h" is not a number from 0.001 to 8784'),
    ("passes", "48.85;2.35;35;12;missing.tle", "no element sets read from missing.tle"),
    ("passes", "48.85;2.35;35;12;../data/adsb.cs16", "no element sets read from ../data/adsb.cs16"),
    ("adsb", "3s", '"3s" is not a number of seconds (0 or more)'),
    ("adsb", "abc", '"abc" is not a number of seconds (0 or more)'),
    ("adsb", "-1", '"-1" is not a number of seconds (0 or more)'),
    ("adsb", "1;127.0.0.1:http", '"127.0.0.1:http" is not a broker as host:port'),
    ("adsb", "1;127.0.0.1:70000", '"127.0.0.1:70000" is not a broker as host:port'),
    ("ais", "3s", '"3s" is not a number of seconds (0 or more)'),
    ("waterfall", "abc", '"abc" is not a number of seconds (0 or more)'),
    ("record", "2x;capture.cs16", '"2x" is not a number of seconds (0 or more)'),
    ("two-hosts", "127.0.0.1:abc", '"127.0.0.1:abc" is not a broker as host:port'),
    ("two-hosts", "127.0.0.1:1883;tavex/adsb;10s", '"10s" is not a number of seconds (0 or more)'),
] + [(name, None, text) for name, text in USAGE.items()]


def refused(r, text):
    assert r.returncode == 1, r.stdout + r.stderr
    assert lines(r.stdout) == [], r.stdout
    assert "\nTask 0 [boot] unexpected end: %s\n" % text in r.stderr, r.stderr


@pytest.mark.parametrize("name, args, text", BAD)
def test_a_bad_argument_is_refused(examples, name, args, text):
    r = examples.run(name, args, timeout=60)
    refused(r, text)


class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_an_element_set_source_that_fails_is_refused(examples):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Status)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = "http://127.0.0.1:%d/sats.tle" % server.server_address[1]
        r = examples.run("passes", "48.85;2.35;35;12;" + url)
        refused(r, "no element sets read from " + url)
    finally:
        server.shutdown()
        server.server_close()
    url = "http://127.0.0.1:%d/sats.tle" % free_port()
    refused(examples.run("passes", "48.85;2.35;35;12;" + url), "no element sets read from " + url)
