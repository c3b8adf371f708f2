"""ZeroMQ peers for the tests and benchmarks: raw ZMTP 3 connections made by
hand (greeting, READY, frames), pyzmq sockets with bounded waits, each peer
on a loopback address of its own so that a cut-off line names it, and the
program run in the background with its standard error read into lines."""
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest
import zmq

from tavexrun import (COUNTING_MACHINES, OUT_JS, emulated, program_machine, program_with_conf, vm_kib, wait_until,
                      write_file)

# Tests of what the program counts of libzmq's reads.
counted = pytest.mark.skipif(program_machine() not in COUNTING_MACHINES,
                             reason="libzmq's reads are not counted on this processor")

# A publisher that says "tick N" every 50 ms.
TICKING_PUB = """
    var s = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
    print("ready");
    for (var n = 0; ; n++) { s.sendString("tick " + n); sleep(50); }
    """

# ZMTP 2.0 socket type numbers, which its greeting carries.
OLD_TYPES = {"PAIR": 0, "PUB": 1, "SUB": 2, "REQ": 3, "REP": 4, "DEALER": 5, "ROUTER": 6}


def frame(body, more=False, command=False):
    """One ZMTP 2.0/3 frame: flags (1 more, 2 long, 4 command), a 1- or
    8-byte size, the body."""
    flags = (1 if more else 0) | (4 if command else 0)
    if len(body) > 255:
        return bytes([flags | 2]) + struct.pack(">Q", len(body)) + body
    return bytes([flags, len(body)]) + body


def greeting(minor=1):
    """ZMTP 3's greeting with the NULL mechanism (3.0 or 3.1)."""
    g = bytearray(64)
    g[0], g[9], g[10], g[11], g[12:16] = 0xFF, 0x7F, 3, minor, b"NULL"
    return bytes(g)


def ready(kind):
    return frame(b"\x05READY\x0bSocket-Type" + struct.pack(">I", len(kind)) + kind.encode(), command=True)


def subscription(topic, minor=1, cancel=False):
    """A SUBSCRIBE or CANCEL: a command in ZMTP 3.1, a message in 3.0."""
    if minor == 1:
        return frame((b"\x06CANCEL" if cancel else b"\x09SUBSCRIBE") + topic, command=True)
    return frame((b"\x00" if cancel else b"\x01") + topic)


class Host:
    """Loopback addresses handed out one per peer (127.0.x.y, x >= 1), so
    that each peer's cut-off line names it alone."""

    def __init__(self, first=1):
        self.next = first * 256 + 1

    def take(self):
        n, self.next = self.next, self.next + 1
        if self.next % 256 == 255:
            self.next += 2
        return "127.0.%d.%d" % (n // 256 % 256, n % 256)


class RawPeer:
    """One ZMTP 3 connection by hand from address `source` to a socket bound
    at port: greets as `kind`, and tells whether the other side cut it off
    (a reset or a close it did not ask for)."""

    def __init__(self, port, kind, source="127.0.0.1", minor=1, timeout=20):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.source = source
        self.sock.sendall(greeting(minor) + ready(kind))
        self.pending = b""
        self.closed = False

    def handshake(self):
        """Waits for the other side's greeting and READY; False once cut."""
        try:
            while len(self.pending) < 66 or len(self.pending) < 66 + self.pending[65]:
                more = self.sock.recv(65536)
                if not more:
                    return False
                self.pending += more
        except OSError:
            return False
        self.pending = self.pending[66 + self.pending[65]:]
        return True

    def send(self, data):
        """False once the other side is gone."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def cut(self, seconds):
        """Whether the other side ends the connection within seconds (what
        it sends meanwhile is read and dropped)."""
        end = time.monotonic() + seconds
        self.sock.settimeout(0.1)
        while time.monotonic() < end:
            try:
                if self.sock.recv(65536) == b"":
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False

    def close(self):
        if not self.closed:
            self.closed = True
            self.sock.close()


def zsock(ctx, kind, rcv_ms=20000, **opts):
    """A pyzmq socket whose waits are bounded and which leaves at once."""
    s = ctx.socket(kind)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, rcv_ms)
    s.setsockopt(zmq.SNDTIMEO, 20000)
    for name, value in opts.items():
        s.setsockopt(getattr(zmq, name), value)
    return s


def connect_from(sock, source, port):
    """Connects a pyzmq socket to the loopback port from address source."""
    sock.connect("tcp://%s:0;127.0.0.1:%d" % (source, port))


# "ZMQ peer 127.0.3.4:5678 cut off : ..." and, for cuts held back, a count:
# "[N more like this since ...]" on such a line, or a line of its own "ZMQ :
# N more peers cut off since ...".
CUT_LINE = re.compile(r"ZMQ peer (\S+):\d+ cut off : ([^\[\n]*)")
HELD_COUNT = re.compile(r"\[(\d+) more like this since|ZMQ : (\d+) more peers cut off")


class CutLines:
    """What the program's lines say of cut-off peers: the addresses they
    name (with the cause) and how many more they only count."""

    def __init__(self, lines):
        self.named = {}
        self.counted = 0
        self.lines = []
        for line in lines:
            if "cut off" not in line:
                continue
            self.lines.append(line.rstrip("\n"))
            m = CUT_LINE.search(line)
            if m:
                self.named.setdefault(m.group(1), m.group(2).strip())
            for held in HELD_COUNT.finditer(line):
                self.counted += int(held.group(1) or held.group(2))

    def names(self, address):
        return address in self.named

    def saying(self, words):
        """Cuts said by lines holding words: those named and those counted."""
        n = 0
        for line in self.lines:
            if words in line:
                held = HELD_COUNT.search(line)
                n += 1 + (int(held.group(1) or held.group(2)) if held else 0)
        return n


class Program:
    """A program run in the background in folder (tavex, or a plain libzmq
    twin of its script), its output and standard error read into lines by
    threads."""

    def __init__(self, folder, cmd, env=None):
        self.folder = folder
        self.proc = subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        self.out, self.err = [], []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self._readers:
            r.start()

    @classmethod
    def tavex(cls, folder, script, conf="", env=None):
        """tavex with its own configuration running boot.js (OUT_JS before
        it) in folder."""
        program = program_with_conf(folder, conf)
        write_file(folder, "boot.js", OUT_JS + script)
        return cls(folder, emulated([program, "-f", "boot.js"]), env)

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line)

    @property
    def pid(self):
        return self.proc.pid

    def said(self, text):
        return any(text in l for l in list(self.out))

    def wait_ready(self, seconds):
        """Whether it printed "ready" within seconds."""
        return wait_until(lambda: self.said("> ready\n") or self.proc.poll() is not None, seconds) and \
            self.proc.poll() is None

    def values(self, prefix="(boot:0)> "):
        return [l[len(prefix):].rstrip("\n") for l in list(self.out) if l.startswith(prefix)]

    def rss_kib(self, key="VmRSS"):
        try:
            return vm_kib(self.proc.pid, key)
        except (OSError, KeyError):
            return 0

    def end(self, seconds):
        """Waits for the program to end by itself, killing it past seconds;
        whether it ended by itself."""
        try:
            self.proc.wait(timeout=seconds)
            ended = True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            ended = False
        for r in self._readers:
            r.join(10)
        return ended


def ticks_heard(subs, seconds):
    """The tick numbers each of the subscribers subs heard over seconds."""
    heard = [set() for _ in subs]
    index = {s: n for n, s in enumerate(subs)}
    poller = zmq.Poller()
    for s in subs:
        poller.register(s, zmq.POLLIN)
    end_at = time.monotonic() + seconds
    while time.monotonic() < end_at:
        for s, _ in poller.poll(100):
            while True:
                try:
                    heard[index[s]].add(int(s.recv(zmq.NOBLOCK).split()[1]))
                except zmq.Again:
                    break
    return heard


def crowd_topics(count, size, seed):
    """count topics of size bytes: the same for the same seed."""
    import random
    rnd = random.Random(seed)
    return [bytes(rnd.getrandbits(8) for _ in range(size)) for _ in range(count)]


class Crowd:
    """A room of ordinary pyzmq subscribers to a publisher at port: each
    subscribes "tick", `shared` topics of `size` bytes that all of them
    share and `own` of its own, then connects. Its own context, whose
    single I/O thread serves them all."""

    def __init__(self, port, subscribers, shared, own, size=40, seed=7):
        self.ctx = zmq.Context()
        self.ctx.setsockopt(zmq.MAX_SOCKETS, subscribers + 64)
        common = crowd_topics(shared, size, seed)
        self.socks = []
        for k in range(subscribers):
            s = self.ctx.socket(zmq.SUB)
            s.setsockopt(zmq.LINGER, 0)
            # libzmq's subscriber drops the subscriptions that pass its send
            # queue when it connects.
            s.setsockopt(zmq.SNDHWM, 0)
            s.setsockopt(zmq.SUBSCRIBE, b"tick")
            for t in common + crowd_topics(own, size, seed * 100003 + k):
                s.setsockopt(zmq.SUBSCRIBE, t)
            s.connect("tcp://127.0.0.1:%d" % port)
            self.socks.append(s)

    def heard(self, seconds):
        """The tick numbers each subscriber heard over seconds."""
        return ticks_heard(self.socks, seconds)

    def all_hear(self, seconds):
        """Whether every subscriber hears a tick within seconds."""
        deaf = set(range(len(self.socks)))
        end_at = time.monotonic() + seconds
        while deaf and time.monotonic() < end_at:
            for n, got in enumerate(self.heard(0.3)):
                if got:
                    deaf.discard(n)
        return not deaf

    def close(self):
        self.ctx.destroy(linger=0)


def cpu_seconds(pid):
    """User and system CPU time of a process so far [s]."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
