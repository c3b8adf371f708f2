#!/usr/bin/python3
"""What the web server's places give client addresses, on the loopback
server of tavex_web_harness (15 workers, 3 kept):
- beside 2, 5 and 10 hostile addresses, each holding what it can of six
  websockets and six slow page bodies (2,000,000 bytes declared, 16 KiB per
  8 s, opened again when ended), how many of `probes` requests (page, POST,
  stream, websocket in turn, each from an address that holds nothing) are
  answered rather than refused;
- one address POSTing small form bodies to a page on ten connections for
  `seconds`: bodies answered per second and the share refused with 503.
Loopback only. Run from the build folder:
    TAVEX_WEB_HARNESS=tests/system/web/tavex_web_harness /usr/bin/python3 ../bench/web/address_places.py [probes [seconds]]"""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "system", "web"), os.path.join(HERE, "..", "..", "tests")]
from test_workers import Hostile, post_on_connections, probe  # noqa: E402
from webharness import Harness, wait_for  # noqa: E402

PROBES = int(sys.argv[1]) if len(sys.argv) > 1 else 20
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
KINDS = ("page", "post", "stream", "ws")


def harness(folder):
    with open(os.path.join(folder, "echo.js"), "w") as f:
        f.write('sendResponse("got [" + getParameter("a") + "]");\n')
    h = Harness(folder)
    h.ask("pages " + folder, "pages")
    h.ask("page /echo echo.js", "page")
    return h


def held(web):
    return int(web.ask("held", "held")[-1].split()[1])


def newcomers(count):
    with tempfile.TemporaryDirectory() as folder:
        web = harness(folder)
        hostile = Hostile(web, ["127.0.0.%d" % (2 + i) for i in range(count)])
        answered = {k: 0 for k in KINDS}
        try:
            wait_for(lambda: held(web) >= 11, timeout=30, what="the places held")
            time.sleep(3)  # past the first rush of hostile addresses that hold none
            for n in range(PROBES):
                kind = KINDS[n % len(KINDS)]
                status = probe(web, "127.0.1.%d" % (1 + n % 250), kind)
                answered[kind] += status in (101, 200)
        finally:
            hostile.stop()
            web.close()
    total = sum(answered.values())
    print("%2d hostile addresses: newcomer answered %d/%d (%s)" %
          (count, total, PROBES, ", ".join("%s %d" % (k, answered[k]) for k in KINDS)))


def one_address():
    with tempfile.TemporaryDirectory() as folder:
        web = harness(folder)
        statuses = post_on_connections(web, SECONDS)
        web.close()
    ok = statuses.count(200)
    print("one address, 10 connections: %.0f bodies/s answered, %.1f %% of %d refused with 503" %
          (ok / SECONDS, 100.0 * statuses.count(503) / max(1, len(statuses)), len(statuses)))


if __name__ == "__main__":
    for count in (2, 5, 10):
        newcomers(count)
    one_address()
