"""`tavex -c -w` under clients that hold connections: crowds dripping request
heads or sitting idle, bodies paced just fast enough for the per-16-KiB
rule or declaring 10^12 bytes, chunked bodies. A static file and
GET /api/tasks keep being answered, bodies are bounded before and while
they are read, and chunked bodies are read like any other."""
import http.client
import socket
import statistics
import time

import pytest

from crowd import Crowd, Program, paced_head, probe

# Without the bounds these crowds made answers take 6 to 30 s, or none came.
# Here most take under a second (bench/web/slow_clients.py measures them);
# a loaded machine may stretch one, never the middle of them.
MEDIAN_S = 2.5
WORST_S = 10.0


@pytest.fixture(scope="module")
def prog(tmp_path_factory):
    p = Program(tmp_path_factory.mktemp("slow"), files={"ok.js": 'print("OK RAN");'})
    yield p
    p.close()


def both_answer(prog, count=6):
    """Probes the static file and the status side by side; their seconds."""
    import threading
    out = {}
    threads = [threading.Thread(target=lambda k=k, port=port, uri=uri: out.__setitem__(k, probe(port, uri, count)))
               for k, port, uri in (("static", prog.port, "/index.html"), ("tasks", prog.control, "/api/tasks"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, (statuses, seconds) in out.items():
        assert statuses == [200] * count, (k, statuses, seconds)
        assert max(seconds) < WORST_S, (k, seconds)
        assert statistics.median(seconds) < MEDIAN_S, (k, seconds)
    return out


@pytest.mark.parametrize("kind,count", [("drip", 300), ("idle", 1000)])
def test_crowds_of_slow_heads_leave_the_reserve_answering(prog, kind, count):
    crowds = [Crowd(prog.port, kind, count), Crowd(prog.control, kind, count)]
    try:
        time.sleep(2)
        both_answer(prog)
    finally:
        for c in crowds:
            c.stop()


ENDPOINTS = [(False, "POST", "/api/endpoints"), (False, "POST", "/page"), (False, "POST", "/wf"),
             (False, "PUT", "/up"), (True, "POST", "/api/tasks"), (True, "PUT", "/api/tasks?script_name=x.js")]


@pytest.mark.parametrize("control,method,uri", ENDPOINTS)
def test_paced_bodies_never_take_the_reserve(prog, control, method, uri):
    """Fifteen bodies of 2 MiB (inside every cap) paced at 16 KiB per 8 s:
    they may hold the workers beyond the reserve, no more."""
    port = prog.control if control else prog.port
    crowd = Crowd(port, "paced", 15, head=paced_head(method, uri, 2 * 1024 * 1024))
    try:
        time.sleep(2)
        both_answer(prog, 4)
    finally:
        crowd.stop()


def reply_of(port, request, timeout=10):
    """(reply bytes, seconds) for a request sent whole, or its head alone."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(request)
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return out, time.monotonic() - start


@pytest.mark.parametrize("control,method,uri,status", [e + (s,) for e, s in zip(
    ENDPOINTS, (b"200", b"413", b"200", b"413", b"413", b"413"))])
def test_a_body_declared_above_the_cap_is_answered_without_reading(prog, control, method, uri, status):
    """10^12 bytes declared and a few sent: the answer comes at once, the
    parameters of a form unread (a page, which has no other use for its
    body, refuses it)."""
    port = prog.control if control else prog.port
    out, seconds = reply_of(port, paced_head(method, uri, 10 ** 12) + b"x=1&uuid=1")
    assert out.split(b" ")[1] == status, out[:200]
    assert seconds < 3, seconds


def test_a_page_that_read_its_body_closes_after_its_reply(prog):
    """The page's own thread reads the body; its worker then knows that
    nothing is left and closes at once, rather than wait for more of the
    body from a client that keeps its connection open."""
    s = socket.create_connection(("127.0.0.1", prog.port), timeout=10)
    s.sendall(paced_head("POST", "/page", 3) + b"x=1")
    out = b""
    while not out.endswith(b"page [1]"):
        b = s.recv(65536)
        assert b, out
        out += b
    replied = time.monotonic()
    assert s.recv(65536) == b""
    s.close()
    assert time.monotonic() - replied < 1.5  # the drain would take 2 s


def chunked(data, size=3):
    out = b""
    for i in range(0, len(data), size):
        part = data[i:i + size]
        out += b"%x\r\n%s\r\n" % (len(part), part)
    return out + b"0\r\n\r\n"


def test_chunked_bodies_are_read(prog):
    def post(port, uri, body):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("POST", uri, body=iter([body[:4], body[4:]]), encode_chunked=True,
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        out = (r.status, r.read())
        c.close()
        return out

    assert post(prog.port, "/page", b"x=chunked+body") == (200, b"page [chunked body]")
    assert post(prog.port, "/api/endpoints", b"uuid=none&action=tune&freq=1") == (200, b'{"status":false}')
    assert post(prog.control, "/api/tasks", b"command=run&script=ok.js")[0] == 200
    deadline = time.monotonic() + 10
    while not prog.saw("OK RAN") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert prog.saw("OK RAN")
    # In small chunks, raw.
    out, _ = reply_of(prog.port, b"POST /page HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                 b"Content-Type: application/x-www-form-urlencoded\r\n\r\n" + chunked(b"x=small"))
    assert out.startswith(b"HTTP/1.1 200") and out.endswith(b"page [small]"), out
    # Above the 2 MiB of form parameters: read up to the cap, not parsed, refused.
    big = b"x=" + b"a" * (3 * 1024 * 1024)
    out, seconds = reply_of(prog.port, b"POST /page HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                            + chunked(big, 65536))
    assert out.startswith(b"HTTP/1.1 413"), out[:200]


def test_a_chunked_body_that_dawdles_is_cut(prog):
    """A chunk of a byte every 5 s: cut at the request time-out (10 s)
    without 16 KiB; the page does not run (408)."""
    s = socket.create_connection(("127.0.0.1", prog.port), timeout=60)
    s.sendall(b"POST /page HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nx=1\r\n")
    start = time.monotonic()
    out = b""
    s.setblocking(False)
    while time.monotonic() - start < 40:
        try:
            b = s.recv(4096)
            if not b:
                break
            out += b
        except BlockingIOError:
            try:
                s.send(b"1\r\na\r\n")
            except OSError:
                pass
            time.sleep(5)
        except OSError:
            break
    s.close()
    assert out.startswith(b"HTTP/1.1 408 ") and b"page" not in out, out
    assert time.monotonic() - start < 30
