"""TcpSocket against Python servers on free loopback ports that the tests
start and stop."""
import socket
import threading
import time

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, time_bound_ms, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// Polls cond for up to ms; the polls are bounded.
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
"""

# A label over 63 characters cannot be put in a query: the resolver fails
# without sending anything off this machine.
UNRESOLVABLE = "x" * 70 + ".invalid"


class Server:
    """A loopback server; each connection is served on its own thread by
    handler(conn)."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.stopped = False
        self.accepted = 0
        self.threads = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.accepted += 1
            conn.settimeout(30)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        for t in self.threads:
            t.join(30)
        self.sock.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


@pytest.fixture
def echo_server():
    s = Server(echo)
    yield s
    s.stop()


def test_echo_and_the_port_wraps(echo_server):
    r = run_ok(PRELUDE + """
        var s = new TcpSocket("echo");
        out(s.open("127.0.0.1", %d));
        out(s.isConnected());
        out(s.writeSocket("ping"));
        out(s.readSocket());
        // A text with a NUL cannot go whole: none of it goes, and the
        // echo shows only what came after.
        out(s.writeSocket("ab\\u0000cde"));
        var refused = 0;
        for (var i = 0; i < 100; i++) refused += s.writeSocket("ab\\u0000cde") ? 0 : 1;
        out(refused === 100);
        out(s.writeSocket("a"));
        out(s.readSocket());
        out(s.writeSocket("bytes"));
        out(Array.prototype.slice.call(s.readBytes()));
        out(s.writeSocket("12345"));
        var w = s.readInt16();
        out([w instanceof Uint16Array, w.length, w[0]]);
        out(s.writeSocket(""));
        err(function () { s.writeSocket(5); });
        err(function () { s.open("127.0.0.1", %d); });
        out(s.getLastErrorMsg());
        out(s.close());
        out([s.isConnected(), s.hasData(), s.readSocket(), s.writeSocket("x"), s.close()]);
        out(s.open("localhost", %d + 65536));
        out(s.writeSocket("wrapped"));
        out(s.readSocket());
        """ % ((echo_server.port,) * 3))
    assert values(r) == [True, True, True, "ping", False, True, True, "a", True, [98, 121, 116, 101, 115], True,
                         [True, 2, ord("1") | ord("2") << 8], False,
                         "ERR:TypeError:string required, found number (stack index 0)",
                         "ERR:TcpSocket::open() close active connection first", "", True,
                         [False, False, False, False, True], True, True, "wrapped"]
    # Each refusal is said, a loop of them in a few lines.
    said = r.err.count("TcpSocket::writeSocket() text of 6 bytes holds a NUL at byte 2: not sent")
    assert 2 <= said < 10, r.err


def test_refused_unresolvable_and_argument_errors(echo_server):
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    port = refused.getsockname()[1]
    refused.close()  # nothing listens there now
    r = run_ok(PRELUDE + """
        var s = new TcpSocket("x");
        out(s.open("127.0.0.1", %d));
        out(s.open("%s", 80));
        err(function () { s.open("127.0.0.1"); });
        err(function () { s.open(); });
        out(s.readSocket());
        err(function () { s.readBytes(); });
        err(function () { s.readInt16(); });
        var bare = new TcpSocket();
        err(function () { bare.open("127.0.0.1"); });
        out([bare.open("127.0.0.1", %d), bare.isConnected(), bare.hasData(), bare.readSocket(), bare.readBytes(),
             bare.readInt16(), bare.close(), bare.writeSocket("x"), bare.getLastErrorMsg()]);
        """ % (port, UNRESOLVABLE, echo_server.port))
    assert values(r) == [
        False, False,
        "ERR:TcpSocket::open() error check parameters.", "ERR:TcpSocket::open() error check parameters.",
        False, "ERR:TcpSocket::readBytes() currently not connected", "ERR:TcpSocket::readInt16() currently not connected",
        "ERR:TcpSocket::open() error check parameters.",
        [False, False, False, False, False, False, False, None, None]]  # undefined in an array
    assert "TcpSocket::open() Connection to 127.0.0.1 refused\n" in r.err
    assert "gethostbyname: " in r.err
    assert "TcpSocket::open() Invalid address : host [%s] unknown\n" % UNRESOLVABLE in r.err
    assert echo_server.accepted == 0


def test_ten_megabytes_to_a_slow_reader_arrive_whole():
    got = []

    def slow_sink(conn):
        data = bytearray()
        while len(data) < 10 << 20:
            chunk = conn.recv(8192)
            if not chunk:
                break
            data += chunk
            time.sleep(0.0002)
        got.append(bytes(data))
        conn.sendall(b"OK")

    server = Server(slow_sink)
    try:
        r = run_ok(PRELUDE + """
            var s = new TcpSocket("sink");
            out(s.open("127.0.0.1", %d));
            // Chunk k, byte i: 33 + (13 i + k) mod 90, which is big[i + 7 k mod 90] (7 * 13 = 1 mod 90).
            var a = [];
            for (var j = 0; j < 65536 + 90; j++) a.push(String.fromCharCode(33 + (13 * j) %% 90));
            var big = a.join(""), ok = true;
            for (var k = 0; k < 160; k++) ok = s.writeSocket(big.substr((7 * k) %% 90, 65536)) && ok;
            out(ok);
            out(s.readSocket());
            out(s.close());
            """ % server.port, timeout=180)
    finally:
        server.stop()
    assert values(r) == [True, True, "OK", True]
    expect = b"".join(bytes(33 + (i * 13 + k) % 90 for i in range(65536)) for k in range(160))
    assert len(got) == 1 and len(got[0]) == len(expect)
    assert got[0] == expect


def test_a_peer_close_ends_the_connection_and_keeps_what_arrived():
    def goodbye(conn):
        conn.recv(16)
        conn.sendall(b"bye")

    server = Server(goodbye)
    try:
        r = run_ok(PRELUDE + """
            var s = new TcpSocket("g");
            out(s.open("127.0.0.1", %d));
            out(s.writeSocket("quit"));
            out(waitFor(function () { return !s.isConnected(); }, 5000));
            out([s.hasData(), s.readSocket(), s.hasData(), s.readSocket()]);
            err(function () { s.readBytes(); });
            out(s.writeSocket("late"));
            out(s.open("127.0.0.1", %d));       // again
            out(s.writeSocket("quit"));
            out(s.readSocket());
            """ % (server.port, server.port))
    finally:
        server.stop()
    assert values(r) == [True, True, True, [True, "bye", False, False],
                         "ERR:TcpSocket::readBytes() currently not connected", False, True, True, "bye"]


def test_two_tasks_open_sockets_at_once(echo_server):
    child = """
        var s = new TcpSocket("t" + argv(0));
        var ok = s.open(argv(0) === "1" ? "localhost" : "127.0.0.1", %d);
        s.writeSocket("from " + argv(0));
        print("task " + argv(0) + " " + ok + " " + s.readSocket());
        """ % echo_server.port
    r = run_ok(PRELUDE + """
        var a = createTask("child.js", "1"), b = createTask("child.js", "2");
        waitTask(a);
        waitTask(b);
        """, files={"child.js": child})
    assert "task 1 true from 1" in r.out
    assert "task 2 true from 2" in r.out


@pytest.mark.parametrize("read", ["readSocket", "readBytes", "readInt16"])
def test_a_task_killed_in_a_read_ends(echo_server, read):
    # The child says when it is connected: it waits (state 3) in its open as
    # well, and only the wait after that is the read's.
    r = run_ok(PRELUDE + """
        MBoxCreate("opened");
        var t = createTask("child.js");
        out(MBoxPopWait("opened", %d).msg_valid);
        function state() {
            var s = System.ps().filter(function (d) { return d.tid === t; });
            return s.length ? s[0].task_state : -1;
        }
        for (var i = 0; i < %d && state() !== 3; i++) sleep(10);
        out(state());                      // waiting
        var t0 = Date.now();
        out(System.kill(t));
        waitTask(t);
        out([isTaskRunning(t), Date.now() - t0 < %d]);
        """ % (time_bound_ms(10000), time_bound_ms(20000) // 10, time_bound_ms(2000)),
        timeout=time_bound_ms(30000) / 1000, files={"child.js": """
        var s = new TcpSocket("k");
        s.open("127.0.0.1", %d);
        MBoxPost("opened", "");
        print("value " + s.%s());
        """ % (echo_server.port, read)})
    assert values(r) == [True, 3, True, [False, True]]
    assert "] killed\n" in r.err
    assert "value" not in r.out
