"""What a request takes is given back however it ends. Each handler that
takes something beyond one callback (a websocket topic's client and place,
a stream's pool slot, hub port or slice, a spectrum stream's port, an
upload's booking and body, the place of a body of a waterfall's or a
remote control's POST) is ended every way a client or the program can end
it: a handshake the core refuses after the handler took it (a key too long
for it), a reset during the handshake or the request head, a reset
mid-stream or mid-body, the server's stop and the kill of the task that
published the handlers. After each, nothing is held and every websocket
place opens again for valid clients."""
import base64
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest
import websocket

from tavexrun import free_port
from webharness import Harness, wait_for

TEXT = websocket.ABNF.OPCODE_TEXT
# The script web server's websocket places: its 15 workers less twice the 3 reserved.
WS_PLACES = 9
REFUSED = 100


@pytest.fixture
def web(tmp_path):
    h = Harness(str(tmp_path))
    yield h
    h.close()


def upgrade(uri, key=base64.b64encode(b"sixteen byte key").decode()):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (uri, key)).encode()


def reset(s):
    """Closes with a reset, not a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def answer_head(s):
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except (ConnectionResetError, socket.timeout):
        pass
    return got


def count(web, what):
    return int(web.ask(what, what)[-1].split()[-1])


def busy(web):
    """Clients of every stream factory, slices running, and the spectrum
    stream's hub ports and streams."""
    st = web.state()
    out = [k for k, v in st.items() if k.startswith(("busy ", "slice ")) and v]
    if getattr(web, "fft", False):
        words = web.ask("spectrumstate /fft", "spectrumstate")[-1].split()
        if words[words.index("ports") + 1] != "0" or words[words.index("active") + 1] != "0":
            out.append(" ".join(words))
    return out


def nothing_held(web):
    wait_for(lambda: count(web, "wsclients") == 0 and count(web, "held") == 0 and busy(web) == [],
             timeout=30, what="every place, client and slot given back")


def valid_websockets(web, n=WS_PLACES, uri="/ws/a"):
    """Opens n valid websockets at once: how many got their greeting."""
    opened, socks = 0, []
    for _ in range(n):
        try:
            ws = websocket.create_connection("ws://127.0.0.1:%d%s" % (web.port, uri), timeout=10)
            socks.append(ws)
            if ws.recv_data() == (TEXT, b"Hello"):
                opened += 1
        except (websocket.WebSocketException, OSError):
            pass
    for ws in socks:
        ws.close()
    return opened


def long_key(web, uri):
    """A handshake the core refuses after the topic took its client: a
    70-character key."""
    s = web.connect()
    s.sendall(upgrade(uri, "k" * 70))
    head = answer_head(s)
    s.close()
    assert not head.startswith(b"HTTP/1.1 101"), head


def reset_in_handshake(web, uri, i):
    s = web.connect()
    s.sendall(upgrade(uri))
    if i % 2:
        time.sleep(0.002)  # half of them after the core has the head
    reset(s)


def reset_mid_stream(web, uri, i):
    s = web.connect()
    s.sendall(upgrade(uri))
    got = answer_head(s)
    assert got.startswith(b"HTTP/1.1 101"), got
    if i % 2:
        s.sendall(b"\x82\x81\0\0\0\0d")  # a poll
    reset(s)


@pytest.mark.parametrize("end", [long_key, reset_in_handshake, reset_mid_stream])
def test_a_hundred_ended_websockets_leave_every_place_open(web, end):
    for i in range(REFUSED):
        if end is long_key:
            end(web, "/ws/a" if i % 2 else "/ws/b")
        else:
            end(web, "/ws/a" if i % 2 else "/ws/b", i)
    nothing_held(web)
    opened = valid_websockets(web)
    print("after %d websockets ended by %s: %d of %d valid websockets opened" % (REFUSED, end.__name__, opened,
                                                                                    WS_PLACES))
    assert opened == WS_PLACES
    if end is long_key:
        # Each refusal one line, rate-limited: not a hundred.
        lines = [l for l in web.errors() if "its handshake failed" in l]
        assert 1 <= len(lines) <= 5, lines


def stream_get(uri):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % uri).encode()


def post_head(uri, length, method="POST", kind="application/x-www-form-urlencoded"):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (method, uri, kind, length)).encode()


# (what, request head, bytes sent after it before the reset, bytes read before it)
HTTP_ENDS = [
    ("queue stream in its head", b"GET /raw HTTP/1.1\r\nHost: 127.", b"", 0),
    ("queue stream mid-stream", stream_get("/raw"), b"", 1),
    ("hub stream mid-stream", stream_get("/hub"), b"", 1000),
    ("slice stream mid-stream", stream_get("/slice/a"), b"", 1000),
    ("spectrum stream mid-stream", stream_get("/fft"), b"", 100),
    ("upload mid-body", post_head("/upload", 1 << 20, "PUT", "application/octet-stream"), b"x" * 50000, 0),
    ("waterfall POST mid-body", post_head("/wf", 1000), b"minDB=-90&max", 0),
    ("remote control POST mid-body", post_head("/control", 1000), b"action=shi", 0),
]


def test_streams_uploads_and_posts_reset_anywhere_give_everything_back(web, tmp_path):
    assert web.ask("fftstream /fft 256 10 200000 1000 0.5", "fftstream")[-1] == "fftstream /fft 1"
    web.fft = True
    assert web.ask("waterfall /wf web-wf 256 10 %s" % tmp_path, "waterfall")[-1].startswith("waterfall /wf queue")
    assert web.ask("control /control queue", "control")[-1] == "control /control"
    web.feed("web-raw", 1000, 10)
    for what, head, body, read in HTTP_ENDS:
        for i in range(20):
            s = web.connect()
            s.sendall(head + body)
            got = b""
            while len(got) < read:
                b = s.recv(65536)
                assert b, what
                got += b
            reset(s)
        nothing_held(web)
    # Each still serves, and the websocket places are all there.
    assert valid_websockets(web) == WS_PLACES
    c = web.http()
    c.request("GET", "/wf")
    assert c.getresponse().status == 200



TAVEX = os.environ.get("TAVEX_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "app",
                                                    "tavex")

# The boot script kills the task that published the topic and the stream
# when /go is asked, and keeps the server.
BOOT = r"""
var w = new WebServer("ends");
MBoxCreate("go");
w.addHandler("/go", "go.js");
var tid = createTask("pub.js");
MBoxPopWait("go", 0);
print("KILLING " + System.kill(tid));
waitTask(tid);
print("KILLED");
w.start();
"""

PUB = r"""
var w = new WebServer();
Queues.create("ends-q");
print(JSON.stringify([w.addWS("/ws", "ends"), w.publishQueue("/q", "ends-q")]));
print("READY");
w.start();
"""


class Program:
    """tavex in web mode on the boot script; its output lines."""

    def __init__(self, tmp_path):
        from tavexrun import emulated
        (tmp_path / "boot.js").write_text(BOOT)
        (tmp_path / "pub.js").write_text(PUB)
        (tmp_path / "go.js").write_text('MBoxPost("go", "now"); sendResponse("ok");')
        self.port = free_port()
        self.lines = []
        self.proc = subprocess.Popen(emulated([TAVEX, "-w", "-p", str(self.port), "-f", "boot.js"]), cwd=tmp_path,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: [self.lines.append(l.rstrip("\n")) for l in self.proc.stdout],
                         daemon=True).start()

    def wait_line(self, text, timeout=30):
        return wait_for(lambda: next((l for l in list(self.lines) if text in l), None), timeout, text)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def errors(self):
        return list(self.lines)

    def close(self):
        from tavexrun import stop
        stop(self.proc)


@pytest.fixture
def prog(tmp_path):
    p = Program(tmp_path)
    yield p
    p.close()


def test_the_kill_of_the_publishing_task_leaves_every_place_open(prog):
    """Clients hold the topic and the stream open, one mid-handshake, while
    the task that published them is killed; they end after it (reset, closed,
    refused by the core), and every websocket place opens again."""
    prog.wait_line("READY")
    assert any(l.endswith("[true,true]") for l in prog.lines), prog.lines
    open_ws = []
    for _ in range(3):
        open_ws.append(websocket.create_connection("ws://127.0.0.1:%d/ws" % prog.port, timeout=10))
        assert open_ws[-1].recv_data() == (TEXT, b"Hello")
    half = prog.connect()
    half.sendall(upgrade("/ws")[:40])
    stream = prog.connect()
    stream.sendall(stream_get("/q"))
    assert answer_head(stream).startswith(b"HTTP/1.1 200")

    c = prog.connect()
    c.sendall(stream_get("/go"))
    assert answer_head(c).startswith(b"HTTP/1.1 200")
    c.close()
    prog.wait_line("KILLED")

    half.sendall(upgrade("/ws")[40:])
    assert answer_head(half).startswith(b"HTTP/1.1 101")
    reset(half)
    reset(stream)
    reset(open_ws.pop().sock)
    for ws in open_ws:
        ws.close()
    for i in range(REFUSED):
        long_key(prog, "/ws")
    opened = 0
    deadline = time.monotonic() + 30
    # The places of the clients just ended come back as the server sees them end.
    while opened < WS_PLACES and time.monotonic() < deadline:
        opened = valid_websockets(prog, uri="/ws")
    print("after the publisher's kill and %d refused handshakes: %d of %d valid websockets opened"
          % (REFUSED, opened, WS_PLACES))
    assert opened == WS_PLACES
