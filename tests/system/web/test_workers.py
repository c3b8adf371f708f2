"""The fifteen workers of a loopback server under clients that hold them:
looping pages, clients sending their request a byte at a time, bodies that
never finish. Static files keep being answered and slow clients give their
worker back."""
import select
import socket
import threading
import time

import pytest
import websocket

from webharness import Harness, harness_with_conf, record, wait_for


@pytest.fixture
def web(tmp_path):
    (tmp_path / "static.html").write_text("<p>static</p>")
    (tmp_path / "loop.js").write_text("while (true) {}\n")
    (tmp_path / "echo.js").write_text('sendResponse("got [" + getParameter("a") + "]");\n')
    h = Harness(str(tmp_path))
    h.ask("pages " + str(tmp_path), "pages")
    h.ask("page /loop loop.js", "page")
    h.ask("page /echo echo.js", "page")
    yield h
    h.close()


def timed_get(web, uri, timeout=30):
    """(status, body, seconds) of a GET on a fresh connection."""
    start = time.monotonic()
    c = web.http()
    c.timeout = timeout
    c.request("GET", uri)
    r = c.getresponse()
    out = (r.status, r.read(), time.monotonic() - start)
    c.close()
    return out


class Attack:
    """Clients run by threads until stop(): each opens a connection, sends
    its first bytes, then one byte every `every` seconds, and opens a new
    connection when the server closes its own."""

    def __init__(self, web, count, first, rest, every=5.0):
        self.web, self.first, self.rest, self.every = web, first, rest, every
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.done.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.web.port), timeout=5)
                s.sendall(self.first)
                for b in self.rest:
                    if self.done.wait(self.every):
                        break
                    s.sendall(bytes([b]))
                s.close()
            except OSError:
                self.done.wait(0.05)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(30)


def test_static_files_are_answered_under_slow_clients_and_looping_pages(web):
    pages = []
    slow = Attack(web, 50, b"GET /static.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-Slow: " + b"a" * 100)
    try:
        # Sixteen requests of a page that loops until its time limit (60 s).
        for _ in range(16):
            s = web.connect()
            s.sendall(b"GET /loop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            pages.append(s)
        time.sleep(3)  # the pages run and every slow client is connected and sending
        for _ in range(3):
            status, body, seconds = timed_get(web, "/static.html")
            assert (status, body) == (200, b"<p>static</p>")
            # Today's mark is the page limit of 60 s; a loaded machine may
            # take a few seconds, no more.
            assert seconds < 8, "a static file took %.1f s" % seconds
        # The pages beyond the eleven places one address may hold were refused at once.
        wait_for(lambda: web.ask("held", "held")[-1] == "held 11", what="eleven pages running")
        refused = set()

        def five_refused():
            ready, _, _ = select.select([s for s in pages if s not in refused], [], [], 0.2)
            for s in ready:
                assert s.recv(64).startswith(b"HTTP/1.1 503")
                refused.add(s)
            return len(refused) == 5
        wait_for(five_refused, timeout=30, what="five pages refused")
        web.wait_line(lambda l: l.startswith("HTTP server busy: closed "), stderr=True, what="the report")
    finally:
        slow.stop()
        for s in pages:
            s.close()


def reply_of(s):
    """Everything the server sends until it closes."""
    out = b""
    while True:
        try:
            b = s.recv(4096)
        except ConnectionResetError:
            break
        if not b:
            break
        out += b
    return out


def test_a_stalled_body_gives_its_worker_back(web):
    """A page's form body and an upload that bring a byte every 5 s are cut
    after the request time-out (10 s) without 16 KiB: the page does not run
    (408), the upload is refused as incomplete."""
    form = socket.create_connection(("127.0.0.1", web.port), timeout=60)
    form.sendall(b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 b"Content-Length: 100000\r\n\r\na=1")
    upload = socket.create_connection(("127.0.0.1", web.port), timeout=60)
    upload.sendall(b"PUT /upload-idle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(record(b"\0" * 8000))
                   + record(b"\0" * 8000)[:100])
    stop = threading.Event()

    def trickle(s):
        while not stop.wait(5):
            try:
                s.sendall(b"x")
            except OSError:
                return

    threads = [threading.Thread(target=trickle, args=(s,), daemon=True) for s in (form, upload)]
    for t in threads:
        t.start()
    try:
        start = time.monotonic()
        replies = [reply_of(s) for s in (form, upload)]
        seconds = time.monotonic() - start
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        form.close()
        upload.close()
    assert replies[0].startswith(b"HTTP/1.1 408 ") and b"got" not in replies[0], replies[0]
    assert replies[1].startswith(b"HTTP/1.1 409 Conflict"), replies[1]
    assert seconds < 40, seconds
    assert web.size("web-idle") == 0


def connect_from(web, host):
    return socket.create_connection(("127.0.0.1", web.port), timeout=10, source_address=(host, 0))


def get_from(web, host, uri):
    """(status, body) of a GET from the loopback address host."""
    s = connect_from(web, host)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % uri.encode())
    reply = reply_of(s)
    s.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_paced_bodies_of_one_address_leave_a_place_to_others(web):
    """Twelve page bodies from one address that bring 16 KiB every two
    seconds, the pace the server asks for: the address reads eleven at
    once, all twelve places lasting requests may hold but the one kept for
    other addresses, and its twelfth is refused with 503 at once, as is its
    page. Another address's page and body are answered; its websocket,
    which never takes the last place, has the address's newest body ended
    (answered 503)."""
    head = (b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 1000000\r\n\r\n")
    step = b"a=1&b=" + b"x" * 16378
    bodies = []
    for _ in range(12):
        s = connect_from(web, "127.0.0.1")
        s.sendall(head)
        bodies.append(s)
    refused = set()
    stop = threading.Event()

    def pace():
        while not stop.wait(2):
            for s in bodies:
                if s in refused:
                    continue
                try:
                    s.sendall(step)
                except OSError:
                    pass

    def refusals(count):
        def seen():
            ready, _, _ = select.select([s for s in bodies if s not in refused], [], [], 0.2)
            for s in ready:
                try:
                    assert s.recv(64).startswith(b"HTTP/1.1 503"), "a body that was read got an answer"
                except ConnectionResetError:
                    pass  # the pace sent it a step before it was seen refused: its reply is lost to the reset
                refused.add(s)
            return len(refused) == count
        wait_for(seen, timeout=30, what="%d bodies refused" % count)

    pacer = threading.Thread(target=pace, daemon=True)
    pacer.start()
    try:
        refusals(1)
        wait_for(lambda: web.ask("held", "held")[-1] == "held 11", what="eleven bodies read")
        web.wait_line(lambda l: "refused a request body from 127.0.0.1, which holds 11 of the 12 places" in l,
                      stderr=True, what="the refusal")
        assert get_from(web, "127.0.0.1", "/echo")[0] == 503
        assert get_from(web, "127.0.0.2", "/echo") == (200, b"got []")
        ws = websocket.create_connection("ws://127.0.0.1:%d/ws/a" % web.port, timeout=10,
                                         socket=connect_from(web, "127.0.0.2"))
        assert ws.recv_data() == (websocket.ABNF.OPCODE_TEXT, b"Hello")
        refusals(2)
        ws.close()
        # Until the server has seen the close, the address still holds the
        # websocket's place, and the last place is kept for others.
        wait_for(lambda: web.ask("held", "held")[-1] == "held 10", what="the websocket's place given back")
        other = connect_from(web, "127.0.0.2")
        other.sendall(head.replace(b"1000000", b"9") + b"a=xyz&b=1")
        reply = reply_of(other)
        other.close()
        assert reply.startswith(b"HTTP/1.1 200 OK") and reply.endswith(b"got [xyz]"), reply
        # The other ten bodies still arrive at their pace.
        wait_for(lambda: web.ask("held", "held")[-1] == "held 10", what="the probes' workers given back")
        assert len(refused) == 2
    finally:
        stop.set()
        pacer.join(10)
        for s in bodies:
            s.close()
    wait_for(lambda: web.ask("held", "held")[-1] == "held 0", timeout=30, what="the workers given back")


WS_HEAD = (b"GET /ws/a HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
SLOW_HEAD = (b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: 2000000\r\n\r\n")
SLOW_STEP = b"a=1&b=" + b"x" * 16378


class Hostile:
    """Clients of each address that hold what they can: `websockets`
    websockets and `bodies` page bodies (declaring 2,000,000 bytes and
    bringing 16 KiB every 8 s, within the request time-out), each opened
    again a moment after the server refuses or ends it. One thread runs
    them all."""

    def __init__(self, web, addresses, websockets=6, bodies=6):
        self.web = web
        self.slots = [(a, k) for a in addresses for k in ["ws"] * websockets + ["body"] * bodies]
        self.socks = [None] * len(self.slots)
        self.due = [0.0] * len(self.slots)  # the next open, or the body's next step
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def drop(self, i, now):
        self.socks[i].close()
        self.socks[i] = None
        self.due[i] = now + 0.5

    def run(self):
        while not self.done.is_set():
            now = time.monotonic()
            for i, (address, kind) in enumerate(self.slots):
                if now < self.due[i]:
                    continue
                try:
                    if self.socks[i] is None:
                        s = socket.create_connection(("127.0.0.1", self.web.port), timeout=2,
                                                     source_address=(address, 0))
                        self.socks[i] = s
                        s.sendall(WS_HEAD if kind == "ws" else SLOW_HEAD)
                        self.due[i] = now + (3600 if kind == "ws" else 8)
                    else:
                        self.socks[i].sendall(SLOW_STEP)
                        self.due[i] = now + 8
                except OSError:
                    if self.socks[i] is not None:
                        self.drop(i, now)
                    else:
                        self.due[i] = now + 0.5
            live = [s for s in self.socks if s is not None]
            ready, _, _ = select.select(live, [], [], 0.2) if live else ([], [], [])
            for s in ready:
                i = self.socks.index(s)
                try:
                    ended = not s.recv(65536)
                except OSError:
                    ended = True
                if ended:
                    self.drop(i, time.monotonic())
        for s in self.socks:
            if s is not None:
                s.close()

    def stop(self):
        self.done.set()
        self.thread.join(30)


def probe(web, address, kind):
    """The status a client of address that holds nothing gets for a page,
    a POST, a stream or a websocket."""
    s = connect_from(web, address)
    try:
        if kind == "ws":
            try:
                ws = websocket.create_connection("ws://127.0.0.1:%d/ws/a" % web.port, timeout=10, socket=s)
            except websocket.WebSocketBadStatusException as e:
                return e.status_code
            assert ws.recv_data() == (websocket.ABNF.OPCODE_TEXT, b"Hello")
            ws.close()
            return 101
        if kind == "post":
            s.sendall(SLOW_HEAD.replace(b"2000000", b"5") + b"a=xyz")
        else:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (b"/hub" if kind == "stream" else b"/echo"))
        got = b""
        while b"\r\n\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
        status = int(got.split()[1]) if got else 0
        if status == 200 and kind != "stream":
            got += reply_of(s)
            assert got.endswith(b"got [xyz]" if kind == "post" else b"got []"), got
        return status
    finally:
        s.close()


@pytest.mark.parametrize("count", [2, 5, 10])
def test_an_address_that_holds_nothing_is_answered_beside_hostile_ones(web, count):
    """count addresses hold all the websockets and slow bodies they can,
    and take again whatever ends: pages, POSTs, streams and websockets of
    an address that holds nothing are answered at every probe."""
    hostile = Hostile(web, ["127.0.0.%d" % (2 + i) for i in range(count)])
    try:
        # Past the first rush, where every hostile address is one that holds
        # none and waits for places given up as a newcomer would.
        wait_for(lambda: int(web.ask("held", "held")[-1].split()[1]) >= 11, timeout=30, what="the places held")
        time.sleep(3)
        got = []
        for n in range(3):
            for kind in ("page", "post", "stream", "ws"):
                # Every place but the one kept for newcomers is held.
                wait_for(lambda: int(web.ask("held", "held")[-1].split()[1]) >= 11, timeout=30,
                         what="the places held")
                got.append((kind, probe(web, "127.0.1.%d" % (1 + len(got)), kind)))
        assert got == [(k, 101 if k == "ws" else 200) for k in ("page", "post", "stream", "ws")] * 3
    finally:
        hostile.stop()
    wait_for(lambda: web.ask("held", "held")[-1] == "held 0", timeout=60, what="the workers given back")


def post_on_connections(web, seconds, connections=10):
    """The statuses of small form bodies POSTed to /echo from 127.0.0.1 on
    `connections` connections at once, each as soon as the one before was
    answered, for `seconds`."""
    statuses = []
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def post():
        while time.monotonic() < end:
            s = connect_from(web, "127.0.0.1")
            s.sendall(SLOW_HEAD.replace(b"2000000", b"5") + b"a=xyz")
            reply = reply_of(s)
            s.close()
            with lock:
                statuses.append(int(reply.split()[1]) if reply else 0)

    threads = [threading.Thread(target=post) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 60)
    return statuses


def test_one_address_posting_on_ten_connections_is_not_refused(web):
    """Ten connections of one address (clients behind one reverse proxy)
    POST small form bodies to a page as fast as they are answered while
    nobody else asks: none is refused."""
    statuses = post_on_connections(web, 5)
    assert len(statuses) >= 10
    assert statuses.count(200) == len(statuses), {s: statuses.count(s) for s in set(statuses)}


def test_an_address_that_waits_for_a_place_is_said_to_wait(tmp_path):
    """Twelve addresses each run a page that cannot be ended: every place is
    taken. A newcomer's first request waits for a place; its next is refused
    at once, with a line that says the address waits for one (not that it
    holds none of them "already")."""
    exe = harness_with_conf(tmp_path, "[http_server]\npage_time_limit_s = 20\n")
    (tmp_path / "loop.js").write_text("while (true) {}\n")
    (tmp_path / "echo.js").write_text('sendResponse("got [" + getParameter("a") + "]");\n')
    web = Harness(str(tmp_path), exe=exe)
    loops = []
    try:
        web.ask("pages " + str(tmp_path), "pages")
        web.ask("page /loop loop.js", "page")
        web.ask("page /echo echo.js", "page")
        for i in range(12):
            s = connect_from(web, "127.0.0.%d" % (10 + i))
            s.sendall(b"GET /loop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            loops.append(s)
        wait_for(lambda: web.ask("held", "held")[-1] == "held 12", what="twelve pages running")
        first = connect_from(web, "127.0.0.60")
        first.sendall(b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        time.sleep(0.5)
        assert get_from(web, "127.0.0.60", "/echo")[0] == 503
        line = web.wait_line(lambda l: "refused a page from 127.0.0.60" in l, stderr=True, what="the refusal")
        assert line.endswith("which holds none of the 12 places but already waits for one (the rest are kept for "
                             "other clients)"), line
        # The first waits its bounded time, and is refused when nothing comes free.
        assert reply_of(first).startswith(b"HTTP/1.1 503 ")
        first.close()
    finally:
        for s in loops:
            s.close()
        web.close()
