"""The loopback web server of tavex_web_harness, driven from a test: its
console lines, its commands, and clients of its streams."""
import contextlib
import http.client
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import threading
import time

from tavexrun import emulated

HERE = os.path.dirname(os.path.abspath(__file__))
FEEDER = os.path.join(HERE, "feeder.js")

# Packet of one block: tag 1, centre frequency, time stamp, sample rate, GPS
# fix, latitude, longitude, altitude, samples.
PACKET = struct.Struct("<IqqqBdddI")
TEXT = struct.Struct("<II")
# The serialised block record up to its payload.
RECORD = struct.Struct("<iqqqIHBffBdddi")
assert PACKET.size == 57 and RECORD.size == 72


def wait_for(cond, timeout=10.0, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def pages_harness(tmp_path):
    """A harness whose page scripts come from tmp_path/pages (its .pages)."""
    pages = tmp_path / "pages"
    pages.mkdir()
    h = Harness(str(tmp_path))
    h.pages = pages
    h.ask("pages " + str(pages), "pages")
    return h


def read_to_close(sock):
    """(head, bytes after it) of a reply read until the server closes (or
    resets: what came before counts)."""
    out = b""
    while True:
        try:
            b = sock.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        out += b
    sock.close()
    head, _, rest = out.partition(b"\r\n\r\n")
    return head, rest


def harness_with_conf(folder, conf):
    """The path of a copy of the harness in folder/bin whose configuration
    file (read beside the program) holds conf."""
    exe = os.path.join(str(folder), "bin", "tavex_web_harness")
    os.makedirs(os.path.join(str(folder), "bin", "conf"), exist_ok=True)
    with open(os.path.join(str(folder), "bin", "conf", "tavex.conf"), "w") as f:
        f.write(conf)
    shutil.copy(os.environ["TAVEX_WEB_HARNESS"], exe)
    return exe


class Harness:
    def __init__(self, root, exe=None, hub_rate=None, prefix=(), hub_block_ms=None):
        exe = exe or os.environ["TAVEX_WEB_HARNESS"]
        args = list(prefix) + emulated([exe, root] + ([str(hub_rate or 1000000)] if hub_rate or hub_block_ms else []) +
                                       ([str(hub_block_ms)] if hub_block_ms else []))
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=root)
        self._lock = threading.Lock()
        self._out, self._err = [], []
        self._console = threading.Event()  # cleared: standard output is not read
        self._console.set()
        self._readers = [threading.Thread(target=self._read, args=(f, l, g), daemon=True)
                         for f, l, g in ((self.proc.stdout, self._out, self._console),
                                         (self.proc.stderr, self._err, None))]
        for r in self._readers:
            r.start()
        # A sanitizer build on a loaded machine takes its time to start.
        line = self.wait_line(lambda l: l.startswith("harness: port "), timeout=60, what="the port")
        self.port = int(line.split()[-1])

    def _read(self, f, into, gate):
        for raw in f:
            with self._lock:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
            if gate:
                gate.wait()

    @contextlib.contextmanager
    def console_blocked(self):
        """Standard output of the harness stops being read, and the harness
        prints until its pipe is full: whatever prints then waits."""
        self._console.clear()
        try:
            for _ in range(2000):  # some 300 kB of replies, past any pipe buffer
                self.send("state")
            yield
        finally:
            self._console.set()
            # Past the replies of the filling: the next command's reply comes after them.
            self.ask("size console-mark", "size console-mark")

    def lines(self):
        with self._lock:
            return list(self._out)

    def errors(self):
        with self._lock:
            return list(self._err)

    def wait_line(self, pred, start=0, timeout=10.0, what="a line", stderr=False):
        lines = self.errors if stderr else self.lines
        return wait_for(lambda: next((l for l in lines()[start:] if pred(l)), None), timeout, what)

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def ask(self, command, last):
        """Sends a command; its reply lines up to the one starting with last."""
        start = len(self.lines())
        self.send(command)
        self.wait_line(lambda l: l.startswith("harness: " + last), start, what="reply to " + command)
        out = []
        for l in self.lines()[start:]:
            if l.startswith("harness: "):
                out.append(l[len("harness: "):])
                if out[-1].startswith(last):
                    return out
        return out

    def state(self):
        """{'slice a': 1, 'radio starts': n, 'radio stops': m, 'busy /raw': k, ...}"""
        st = {}
        for l in self.ask("state", "end"):
            w = l.split()
            if w[0] == "slice":
                st["slice " + w[1]] = int(w[3])
            elif w[0] == "radio":
                st["radio starts"], st["radio stops"] = int(w[2]), int(w[4])
            elif w[0] == "busy":
                st["busy " + w[1]] = int(w[2])
        return st

    def size(self, queue):
        return int(self.ask("size " + queue, "size")[-1].split()[-1])

    def task(self, path, *args):
        tid = int(self.ask(" ".join(("task", path) + args), "task")[-1].split()[-1])
        assert tid >= 0
        return tid

    def feed(self, queue, samples, period_ms, blocks=0):
        return self.task(FEEDER, queue, str(samples), str(period_ms), str(blocks))

    def close(self):
        try:
            self.send("quit")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the harness did not quit")
        for r in self._readers:
            r.join(5)
        assert rc == 0, "harness ended with %d: %s" % (rc, "\n".join(self.errors()[-20:]))

    def connect(self, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        return s

    def http(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)


class StreamClient:
    """A raw socket GET of a stream: its head, then bytes as asked."""

    def __init__(self, harness, uri, rcvbuf=None):
        self.sock = harness.connect(rcvbuf)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % uri).encode())
        self.buf = b""

    def _fill(self):
        b = self.sock.recv(1 << 20)
        if not b:
            raise EOFError
        self.buf += b

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        h, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return h.decode()

    def read(self, n):
        if len(self.buf) >= n:
            out, self.buf = self.buf[:n], self.buf[n:]
            return out
        # The rest straight into the result: one copy, however large n is.
        out = bytearray(n)
        view = memoryview(out)
        have = len(self.buf)
        view[:have] = self.buf
        self.buf = b""
        while have < n:
            got = self.sock.recv_into(view[have:])
            if not got:
                raise EOFError
            have += got
        return bytes(out)

    def rest(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        return self.buf

    def close(self):
        self.sock.close()


def burst(harness, uri, count, seconds, block_bytes):
    """count clients of a raw stream whose GETs leave at once (connected
    first), all read by this one thread so that the readers themselves cost
    the machine little. Served clients are read for `seconds` after the first
    reply: (served, refused), served holding each served client's blocks as
    the first 8 bytes of every block_bytes, refused the whole other replies."""
    socks = [harness.connect() for _ in range(count)]
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % uri).encode()
    for s in socks:
        s.setblocking(False)
    for s in socks:
        s.send(request)
    # Per socket: bytes before the body's end of head, None once served;
    # the body offset and the 8-byte block heads.
    head = {s: b"" for s in socks}
    pos = {s: 0 for s in socks}
    firsts = {s: [] for s in socks}
    carry = {s: b"" for s in socks}
    refused = []
    buf = bytearray(1 << 22)
    view = memoryview(buf)

    def body(s, data):
        k, at = len(data), (-pos[s]) % block_bytes
        if carry[s]:
            carry[s] += bytes(data[:8 - len(carry[s])])
            if len(carry[s]) == 8:
                firsts[s].append(carry[s])
                carry[s] = b""
        while at < k:
            if at + 8 <= k:
                firsts[s].append(bytes(data[at:at + 8]))
            else:
                carry[s] = bytes(data[at:])
            at += block_bytes
        pos[s] += k

    live, end = set(socks), None
    give_up = time.monotonic() + seconds + 60
    try:
        while live and time.monotonic() < give_up and (end is None or time.monotonic() < end):
            ready, _, _ = select.select(list(live), [], [], 0.5)
            for s in ready:
                try:
                    k = s.recv_into(view)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    k = 0
                data = view[:k]
                if head[s] is None:
                    if k:
                        body(s, data)
                    else:
                        live.discard(s)
                    continue
                head[s] += bytes(data)
                if not k or (b"\r\n\r\n" in head[s] and not head[s].startswith(b"HTTP/1.1 200 ")):
                    if not k:  # a refusal ends with the connection
                        refused.append(head[s])
                        live.discard(s)
                    continue
                if b"\r\n\r\n" in head[s]:
                    rest = head[s].split(b"\r\n\r\n", 1)[1]
                    head[s] = None
                    end = end or time.monotonic() + seconds
                    body(s, memoryview(rest))
    finally:
        for s in socks:
            s.close()
    return [firsts[s] for s in socks if head[s] is None], refused


def raw_block(data, n):
    """(counter, ok) of one raw block of the feeder: I is the counter, Q counts 0..n-1."""
    v = struct.unpack("<%df" % (2 * n), data)
    i = v[0]
    ok = all(v[2 * k] == i and v[2 * k + 1] == k for k in range(n))
    return int(i), ok


def read_packet(readn, with_text):
    """One packet: (fields, samples as bytes, text or None)."""
    head = PACKET.unpack(readn(PACKET.size))
    assert head[0] == 1, head
    samples = readn(8 * head[8])
    text = None
    if with_text:
        tag, length = TEXT.unpack(readn(TEXT.size))
        assert tag == 2
        text = readn(length).decode()
    return head, samples, text


def record(samples, cf=433920000, ts=1700000000123, rate=250000, channels=1, kind=0, scale=1.0, offset=0.0,
           gps=(1, 48.25, -4.5, 35.0), text=None):
    """A serialised block; samples are the payload bytes as stored."""
    width = {0: 8, 1: 4, 2: 2}[kind]
    length = len(samples) // (width * channels)
    out = RECORD.pack(1, cf, ts, rate, length, channels, kind, scale, offset, gps[0], gps[1], gps[2], gps[3], 2)
    out += samples
    t = (text or "").encode()
    out += struct.pack("<I", len(t)) + (t + b"\0" if t else b"")
    return out


def put(harness, uri, body, headers=None):
    c = harness.http()
    c.request("PUT", uri, body=body, headers=headers or {})
    r = c.getresponse()
    out = (r.status, r.reason, r.getheader("Content-Type"), r.read())
    c.close()
    return out
