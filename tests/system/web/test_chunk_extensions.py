"""A chunked request body whose chunk-size lines carry extensions is served
as the same body without them (HTTP/1.1: a recipient ignores extensions it
does not know); a size that is no size is still 400 at once, and a line of
endless extension bytes is refused without the server holding it."""
import socket
import threading
import time
import urllib.request

import pytest

from tavexrun import (TAVEX, Started, emulated, free_port, memory_bound_mib, time_bound_ms, vm_kib,
                      wait_until)

PAGE = 'sendResponse("got " + getParameter("a").length);'


@pytest.fixture
def server(tmp_path):
    (tmp_path / "www").mkdir()
    (tmp_path / "boot.js").write_text('System.setWebRoot("%s");\nvar w = new WebServer();\n'
                                      'w.addHandler("/len", "len.js");\nw.start();\n' % (tmp_path / "www"))
    (tmp_path / "len.js").write_text(PAGE)
    # A free port may be taken before the program listens on it (a client's
    # port of another test): then another.
    for _ in range(5):
        port = free_port()
        run = Started()

        def ready():
            if run.saw("cannot listen") or run.proc.poll() is not None:
                return True
            try:
                return urllib.request.urlopen("http://127.0.0.1:%d/len?a=xy" % port, timeout=5).read() == b"got 2"
            except OSError:
                return False

        run.start(emulated([TAVEX, "-w", "-p", str(port), "-f", "boot.js"]), str(tmp_path), ready)
        if not run.saw("cannot listen") and run.proc.poll() is None:
            break
        run.close()
    else:
        raise AssertionError("no free port was taken:\n" + "\n".join(run.lines[-20:]))
    run.port = port
    yield run
    run.close()


def chunk(data, ext=b""):
    return b"%x%s\r\n%s\r\n" % (len(data), ext, data)


def post(port, body, bytewise=False):
    """(status, reply, seconds) of a chunked form POST to /len over a raw
    socket; the client stays connected until answered."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    start = time.monotonic()
    try:
        s.sendall(b"POST /len HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        if bytewise:
            for i in range(len(body)):
                s.sendall(body[i:i + 1])
                time.sleep(0.002)
        else:
            s.sendall(body)
    except (BrokenPipeError, ConnectionResetError):
        pass  # answered before the rest went
    out = b""
    while True:
        head_end = out.find(b"\r\n\r\n")
        if head_end >= 0:
            lengths = [l for l in out[:head_end].split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if lengths and len(out) - head_end - 4 >= int(lengths[0].split(b":")[1]):
                break
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        out += b
    s.close()
    head, _, reply = out.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), reply, time.monotonic() - start


A5 = b"a=bbbbb"
LAST = b"0\r\n\r\n"

BODIES = [
    # name, body, status, reply
    ("no extension", chunk(A5) + LAST, 200, b"got 5"),
    ("a bare name", chunk(A5, b";x") + LAST, 200, b"got 5"),
    ("a name and value", chunk(b"a=bb") + chunk(b"cccc", b";ext=1") + LAST, 200, b"got 6"),
    ("whitespace and a quoted value", chunk(A5, b' ;n="q v"') + LAST, 200, b"got 5"),
    ("on the last chunk", chunk(A5) + b"0;end\r\n\r\n", 200, b"got 5"),
    ("on the last chunk, with trailers", chunk(A5, b";x") + b"0;end\r\nX-Sum: 1\r\n\r\n", 200, b"got 5"),
    ("several", chunk(A5, b';a;b=2;c="x";d') + LAST, 200, b"got 5"),
    ("quoted ';' and escaped quotes", chunk(A5, b';q="a;\\"b\\\\";r=1') + LAST, 200, b"got 5"),
    ("whitespace around ';' and '='", chunk(A5, b"\t ; n = v ;\tm") + LAST, 200, b"got 5"),
    ("uppercase hex", b"A;x\r\na=bbbbbbbb\r\n" + LAST, 200, b"got 8"),
    ("leading zeros", b"0007;x\r\na=bbbbb\r\n" + LAST, 200, b"got 5"),
    ("an extension beside a 64 KiB chunk", chunk(b"a=" + b"b" * 65534, b";big") + LAST, 200, b"got 65534"),
    # Still refused, at once.
    ("a size that is no number", b"zz;x\r\na=bbbb\r\n" + LAST, 400, None),
    ("an empty size", b";x\r\na=bbbb\r\n" + LAST, 400, None),
    ("a size and junk", b"7x\r\na=bbbbb\r\n" + LAST, 400, None),
    ("a negative size", b"-7;x\r\na=bbbbb\r\n" + LAST, 400, None),
    ("a size past 64 bits", b"ffffffffffffffffff;x\r\n", 400, None),
    ("an extension with no name", b"7;=1\r\na=bbbbb\r\n" + LAST, 400, None),
    ("whitespace and no extension", b"7 \r\na=bbbbb\r\n" + LAST, 400, None),
]


@pytest.mark.parametrize("bytewise", [False, True], ids=["whole", "a byte at a time"])
def test_chunk_extensions_are_ignored_and_malformed_sizes_refused(server, bytewise):
    got = {}
    for name, body, status, reply in BODIES:
        if bytewise and len(body) > 200:
            continue
        st, rep, seconds = post(server.port, body, bytewise)
        got[name] = st
        assert st == status, (name, st, rep)
        if reply is not None:
            assert rep == reply, (name, rep)
        else:
            assert seconds < time_bound_ms(3000) / 1000, (name, seconds)
    print("FIGURE chunk extensions (%s): %s" % ("bytewise" if bytewise else "whole", got))
    # The server goes on answering.
    assert post(server.port, chunk(A5, b";x") + LAST)[:2] == (200, b"got 5")


def test_a_line_of_endless_extension_is_refused_within_bounded_memory(server):
    """Eight clients each send a chunk-size line whose extension never ends
    (up to 16 MiB each): each is answered 400 and cut, the server's memory
    stays flat, and one line says why."""
    pid = server.proc.pid
    before = vm_kib(pid)
    sent, statuses = {}, {}

    def one(i):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.settimeout(60)
        s.sendall(b"POST /len HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n7;n=")
        block = b"v" * 65536
        n = 0
        try:
            while n < 16 << 20:
                s.sendall(block)
                n += len(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
        sent[i] = n
        out = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        except ConnectionResetError:
            pass
        s.close()
        statuses[i] = out.split(b" ")[1] if out else b"(cut)"

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    peak = before
    while any(t.is_alive() for t in threads):
        peak = max(peak, vm_kib(pid))
        time.sleep(0.01)
    for t in threads:
        t.join(60)
    grew_mib = (peak - before) / 1024
    print("FIGURE endless extension: sent %s KiB, answers %s, RSS grew %.1f MiB" %
          (sorted(v >> 10 for v in sent.values()), sorted(statuses.values()), grew_mib))
    assert grew_mib < memory_bound_mib(8), grew_mib
    assert set(statuses.values()) <= {b"400", b"(cut)"} and b"400" in statuses.values(), statuses
    assert wait_until(lambda: server.saw("holds more than 4096 bytes of extensions"), 10)
    # Rate-limited: one line for the eight.
    assert server.count("holds more than 4096 bytes of extensions") == 1, server.lines[-20:]
    assert post(server.port, chunk(A5, b";x") + LAST)[:2] == (200, b"got 5")


def test_a_slow_extension_is_read_within_the_request_time_out(server):
    """A chunk-size line whose 100 bytes of extension come at 30 ms a byte
    (3 s, no pause near 2 s) is read as the rest of a head is, within the
    request time-out, and its body served."""
    s = socket.create_connection(("127.0.0.1", server.port))
    s.settimeout(60)
    s.sendall(b"POST /len HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n7")
    for c in b";n=" + b"v" * 97:
        s.sendall(bytes([c]))
        time.sleep(0.03)
    s.sendall(b"\r\na=bbbbb\r\n0\r\n\r\n")
    out = b""
    while b"got 5" not in out:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    assert out.startswith(b"HTTP/1.1 200") and out.endswith(b"got 5"), out
