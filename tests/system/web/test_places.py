"""Whom the web server ends when every place is taken, and what each
reserve of workers gives: clients from many loopback addresses, a user who
has held a websocket long beside addresses that reconnect theirs, addresses
that each hold one slow body, and reserved_workers from the configuration
file."""
import time

import pytest
import websocket

from test_workers import Hostile, connect_from, probe
from webharness import Harness, harness_with_conf, wait_for


def serve(root, exe=None):
    (root / "echo.js").write_text('sendResponse("got [" + getParameter("a") + "]");\n')
    h = Harness(str(root), exe=exe)
    h.ask("pages " + str(root), "pages")
    h.ask("page /echo echo.js", "page")
    return h


@pytest.fixture
def web(tmp_path):
    h = serve(tmp_path)
    yield h
    h.close()


def held(web):
    return int(web.ask("held", "held")[-1].split()[1])


def websocket_from(web, address):
    ws = websocket.create_connection("ws://127.0.0.1:%d/ws/a" % web.port, timeout=10,
                                     socket=connect_from(web, address))
    assert ws.recv_data() == (websocket.ABNF.OPCODE_TEXT, b"Hello")
    return ws


class Counted(Hostile):
    """Hostile clients that count the connections the server ended."""
    ended = 0

    def drop(self, i, now):
        self.ended += 1
        super().drop(i, now)


def test_a_websocket_held_long_outlasts_addresses_that_reconnect_theirs(web):
    """A user at 127.0.7.1 (first in text order of all the addresses here)
    watches a topic while 30 addresses each hold a websocket and open it
    again whenever it ends: newcomers end the websockets opened last, and
    the user's stays open, answering every poll."""
    ws = websocket_from(web, "127.0.7.1")
    hostile = Counted(web, ["127.0.8.%d" % (1 + i) for i in range(30)], websockets=1, bodies=0)
    try:
        end = time.monotonic() + 20
        polls = 0
        while time.monotonic() < end:
            ws.send_binary(b"d")
            assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"e"), "after %d polls" % polls
            polls += 1
            time.sleep(0.2)
        # The places were fought over: hostile websockets were ended.
        assert hostile.ended >= 10, hostile.ended
    finally:
        hostile.stop()
        ws.close()
    wait_for(lambda: held(web) == 0, timeout=60, what="the workers given back")


@pytest.mark.parametrize("count", [12, 20])
def test_newcomers_are_answered_beside_addresses_holding_one_slow_body_each(web, count):
    """count addresses each send one page body at a legal pace (16 KiB every
    8 s), opened again when it ends: every place is taken and no address
    holds two. A newcomer's page, POST, stream and websocket each have the
    body arriving longest ended (answered 503) and are served."""
    hostile = Hostile(web, ["127.0.2.%d" % (1 + i) for i in range(count)], websockets=0, bodies=1)
    try:
        got = []
        for n in range(2):
            for kind in ("page", "post", "stream", "ws"):
                wait_for(lambda: held(web) >= 12, timeout=30, what="every place held")
                got.append((kind, probe(web, "127.0.3.%d" % (1 + len(got)), kind)))
        assert got == [(k, 101 if k == "ws" else 200) for k in ("page", "post", "stream", "ws")] * 2
        web.wait_line(lambda l: "ended a request body from 127.0.2." in l, stderr=True,
                      what="the line of an ended body")
    finally:
        hostile.stop()
    wait_for(lambda: held(web) == 0, timeout=60, what="the workers given back")


# Each value and the reserve it gives; a value refused is said in one line.
RESERVES = [("0", 3), ("1", 1), ("3", 3), ("5", 5), ("6", 3), ("8", 3), ("15", 3), ("1000", 3), ("x", 3)]


@pytest.mark.parametrize("value, reserve", RESERVES)
def test_every_reserve_serves_pages_and_its_websockets(tmp_path, value, reserve):
    """An idle server with reserved_workers = value answers a page, a POST
    and as many websockets as its places allow (15 less twice the reserve),
    one address holding all of them but one; a value outside 1 to 5 is
    refused in one line and the default taken."""
    exe = harness_with_conf(tmp_path, "[http_server]\nreserved_workers = %s\n" % value)
    (tmp_path / "root").mkdir()
    web = serve(tmp_path / "root", exe=exe)
    opened = []
    try:
        assert probe(web, "127.0.0.1", "page") == 200
        assert probe(web, "127.0.0.1", "post") == 200
        for n in range(15 - 2 * reserve):
            opened.append(websocket_from(web, "127.0.0.1" if n else "127.0.0.2"))
        for ws in opened:
            ws.send_binary(b"d")
            assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"e")
        refused = [l for l in web.errors() if "reserved_workers" in l]
        if value in ("1", "3", "5"):
            assert refused == []
        else:
            assert len(refused) == 1 and "[%s] is not a whole number of workers from 1 to 5; using 3" % value in \
                refused[0], refused
        assert not [l for l in web.errors() if "refused" in l]
    finally:
        for ws in opened:
            ws.close()
        web.close()
