"""ZmqSocket against hostile raw ZMTP peers: what subscriptions make a
publisher's libzmq hold, subscribers that come and go, peers that only
greet and leave while the script is elsewhere, and the lines that say who
was cut off and why. The program's memory is watched from /proc."""
import os
import re
import subprocess
import sys
import threading
import time

import pytest
import zmq

from tavexrun import (OUT_JS, emulated, free_port, memory_bound_mib,
                      program_with_conf, time_bound_ms, vm_kib, wait_until, write_file)

from zmq_peers import TICKING_PUB, counted

# Raw ZMTP 3.1 subscribers, which send once greeted. Modes:
#   topics KIND SIZE TOTAL PEERS [cut]: PEERS sessions, one after another,
#       each subscribing to distinct topics of SIZE bytes, TOTAL bytes of
#       them, by SUBSCRIBE commands (KIND 3.1) or subscription messages
#       (3.0); they stay; with "cut", each then says "cut" once the socket
#       has ended its connection (or "kept" after 20 s);
#   churn SESSIONS SIZE: sessions that each subscribe to ten topics of
#       SIZE bytes and leave;
#   greet COUNT TYPE: COUNT sessions that greet as TYPE, await the
#       socket's greeting and leave.
# Prints "done" and waits to be killed.
RAW_PEERS = r"""
import os, socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
def frame(body, flags):
    if len(body) > 255:
        return bytes([flags | 2]) + struct.pack(">Q", len(body)) + body
    return bytes([flags, len(body)]) + body
def greet(kind):
    g = bytearray(64)
    g[0], g[9], g[10], g[11], g[12:16] = 0xFF, 0x7F, 3, 1, b"NULL"
    ready = b"\x05READY\x0bSocket-Type" + struct.pack(">I", len(kind)) + kind
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    s.sendall(bytes(g) + frame(ready, 4))
    return s
def handshake(s):
    got = b""
    while len(got) < 66 or len(got) < 66 + got[65]:
        more = s.recv(4096)
        if not more:
            raise EOFError("closed")
        got += more
def subscribe(s, kind, size):
    topic = os.urandom(8) + b"t" * (size - 8)
    s.sendall(frame(b"\x09SUBSCRIBE" + topic, 4) if kind == "3.1" else frame(b"\x01" + topic, 0))
kept = []
if mode == "topics":
    kind, size, total, peers = sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    for _ in range(peers):
        s = greet(b"SUB")
        kept.append(s)
        try:
            handshake(s)
            for _ in range(max(1, total // size)):
                subscribe(s, kind, size)
        except (OSError, EOFError):
            pass
        if sys.argv[7:] == ["cut"]:
            try:
                while s.recv(4096):
                    pass
                print("cut", flush=True)
            except socket.timeout:
                print("kept", flush=True)
            except OSError:
                print("cut", flush=True)
        time.sleep(0.3)
elif mode == "churn":
    sessions, size = int(sys.argv[3]), int(sys.argv[4])
    for _ in range(sessions):
        s = greet(b"SUB")
        try:
            handshake(s)
            for _ in range(10):
                subscribe(s, "3.1", size)
        except (OSError, EOFError):
            pass
        s.close()
elif mode == "greet":
    count, kind = int(sys.argv[3]), sys.argv[4].encode()
    for _ in range(count):
        s = greet(kind)
        try:
            handshake(s)
        except (OSError, EOFError):
            pass
        s.close()
print("done", flush=True)
time.sleep(600)
"""


def start_program(tmp_path, script, conf="", env=None):
    program = program_with_conf(str(tmp_path), conf)
    write_file(str(tmp_path), "boot.js", OUT_JS + script)
    proc = subprocess.Popen(emulated([program, "-f", "boot.js"]), cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, **(env or {})))
    for line in proc.stdout:
        if line.endswith("> ready\n"):
            break
    err = []
    threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True).start()
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc, err


def start_peers(*args):
    proc = subprocess.Popen([sys.executable, "-c", RAW_PEERS] + [str(a) for a in args], stdout=subprocess.PIPE,
                            text=True)
    return proc


def read_line(peers, seconds):
    """The raw peers' next line, or None when none came within seconds."""
    box = []
    t = threading.Thread(target=lambda: box.append(peers.stdout.readline()), daemon=True)
    t.start()
    t.join(seconds)
    return box[0] if box else None


def await_done(peers, seconds):
    """Whether the raw peers said they were done within seconds."""
    return read_line(peers, seconds) == "done\n"


def end(*procs):
    for proc in procs:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()


def growth_mib(pid, base_kib):
    return (vm_kib(pid, "VmHWM") - base_kib) / 1024


class Listener(threading.Thread):
    """A pyzmq subscriber to "tick": the longest wait between two messages
    [s] while it runs."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.ctx = zmq.Context()
        self.sub = self.ctx.socket(zmq.SUB)
        self.sub.setsockopt(zmq.LINGER, 0)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"tick")
        self.sub.setsockopt(zmq.RCVTIMEO, 200)
        self.sub.connect("tcp://127.0.0.1:%d" % port)
        self.got = 0
        self.longest = 0.0
        self.stop = False

    def run(self):
        last = None
        while not self.stop:
            try:
                self.sub.recv()
            except zmq.Again:
                continue
            now = time.monotonic()
            if last is not None:
                self.longest = max(self.longest, now - last)
            last = now
            self.got += 1

    def finish(self):
        self.stop = True
        self.join(10)
        self.ctx.destroy(linger=0)


# kind, topic size, bytes of topics, sessions, bound on the growth [MiB], the line
SUBSCRIPTIONS = [
    ("3.1", 60000, 17 << 20, 1, 24, "a subscription of 60000 bytes, larger than any a subscriber uses (1024 at most)."),
    ("3.0", 60000, 17 << 20, 1, 24, "a subscription of 60000 bytes, larger than any a subscriber uses (1024 at most)."),
    ("3.1", 10 << 20, 10 << 20, 1, 24,
     "a subscription of 10485760 bytes, larger than any a subscriber uses (1024 at most)."),
    # Allowed topics, up to what one subscriber (24 MiB) and all (32 MiB
    # here, by socket_held_mib) may make libzmq hold by the model: some 17
    # and 22 MiB grown; the last sessions' topics wait unread.
    ("3.1", 1000, 17 << 20, 1, 40, "its subscriptions would make libzmq hold"),
    ("3.0", 1000, 150 * 1000, 6, 40, "its new subscriptions wait unread: all subscribers of its socket make libzmq "
                                     "hold more than the 32768 KiB they may"),
]


@counted
@pytest.mark.parametrize("kind,size,total,sessions,bound_mib,line", SUBSCRIPTIONS,
                         ids=["60000 B commands", "60000 B messages", "one of 10 MiB", "1000 B, one peer",
                              "1000 B, many peers"])
def test_subscriptions_cannot_fill_the_memory_of_a_publisher(tmp_path, kind, size, total, sessions, bound_mib,
                                                            line):
    """Subscribers send a publisher distinct topics, which libzmq keeps at
    some 30 times their bytes (17 MiB of 60,000-byte topics grew the program
    by 549 MiB): a topic larger than any subscriber uses cuts its peer off
    at once, and what the others make libzmq hold is bounded per peer and
    per socket, each cut said in one line. A legitimate subscriber hears
    the publisher throughout."""
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port, conf="[zmq]\nsocket_held_mib = 32\n")
    listener = Listener(port)
    listener.start()
    peers = None
    try:
        assert wait_until(lambda: listener.got > 0, time_bound_ms(10000) / 1000)
        base = vm_kib(proc.pid)
        peers = start_peers(port, "topics", kind, size, total, sessions)
        assert await_done(peers, time_bound_ms(60000) / 1000)
        assert wait_until(lambda: any(line in l for l in err), time_bound_ms(10000) / 1000), "".join(err)
        grown = growth_mib(proc.pid, base)
        # A topic libzmq takes in is a tree of small nodes, each of which
        # costs ThreadSanitizer more shadow than large buffers do.
        assert grown < memory_bound_mib(bound_mib, tsan_factor=5), \
            "the subscriptions grew the program by %d MiB" % grown
        got = listener.got
        # Five more ticks: 0.25 s alone, seconds on a machine running the
        # whole suite at twice its cores.
        assert wait_until(lambda: listener.got > got + 5, time_bound_ms(15000) / 1000)
    finally:
        listener.finish()
        end(peers, proc)


@counted
def test_each_cause_of_a_cut_has_its_own_line(tmp_path):
    """A peer cut for a topic too large, then peers cut for what their
    subscriptions cost: the second cause gets its own line at once, not a
    count in the first one's next line."""
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port)
    peers = []
    try:
        peers.append(start_peers(port, "topics", "3.1", 60000, 60000, 1))
        assert wait_until(lambda: any("larger than any a subscriber uses" in l for l in err),
                          time_bound_ms(10000) / 1000), "".join(err)
        peers.append(start_peers(port, "topics", "3.1", 1000, 5 << 20, 1))
        assert wait_until(lambda: any("its subscriptions would make libzmq hold" in l for l in err),
                          time_bound_ms(10000) / 1000), "".join(err)
    finally:
        end(*peers, proc)


@counted
def test_a_temporary_folder_too_deep_for_a_socket_path_leaves_the_count_on(tmp_path):
    """TMPDIR names a folder too deep for the count's check to make a unix
    socket in it (which had turned the count off): the check is made in a
    private folder under /tmp instead, and peers are counted."""
    deep = tmp_path / ("d" * 100)
    deep.mkdir()
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port, env={"TMPDIR": str(deep)})
    peers = None
    try:
        peers = start_peers(port, "topics", "3.1", 60000, 60000, 1)
        assert wait_until(lambda: any("larger than any a subscriber uses" in l for l in err),
                          time_bound_ms(10000) / 1000), "".join(err)
        assert not any("cannot be counted" in l for l in err), "".join(err)
    finally:
        end(peers, proc)


# topic size, longest wait of the legitimate subscriber [ms]: topics cut off
# at once cost the publisher nothing; topics it takes in and out again cost
# it some work of libzmq's, which walks its whole table at each departure,
# bounded by the table's bound (1.5-1.9 s measured on a loaded machine).
CHURN = [(60000, 1000), (1000, 6000)]


@counted
@pytest.mark.parametrize("size,wait_ms", CHURN)
def test_subscribers_coming_and_going_leave_the_publisher_publishing(tmp_path, size, wait_ms):
    """250 sessions each subscribe to ten topics and leave (with 60,000-byte
    topics the publishing script sat in libzmq for minutes and a legitimate
    subscriber heard nothing for 36 s and more): the publisher keeps
    publishing, a legitimate subscriber keeps hearing it, and the program
    stays small."""
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port)
    listener = Listener(port)
    listener.start()
    peers = None
    try:
        assert wait_until(lambda: listener.got > 0, time_bound_ms(10000) / 1000)
        base = vm_kib(proc.pid)
        peers = start_peers(port, "churn", 250, size)
        assert await_done(peers, time_bound_ms(60000) / 1000), "the sessions did not end"
        got = listener.got
        # libzmq's walk is made of small allocations, each of which costs
        # AddressSanitizer far more than the usual factor: 18-27 s there
        # against 1.6 s plain.
        bound = wait_ms * 8 if "LSAN_OPTIONS" in os.environ else time_bound_ms(wait_ms)
        # Five more ticks: 0.25 s alone, seconds on a machine running the
        # whole suite at twice its cores, at most the longest wait allowed
        # after a walk.
        assert wait_until(lambda: listener.got > got + 5, max(time_bound_ms(15000), bound + time_bound_ms(5000)) / 1000)
        assert listener.longest < bound / 1000, "the subscriber waited %.1f s for a message" % listener.longest
        grown = growth_mib(proc.pid, base)
        # libzmq keeps a topic as a tree of small nodes.
        assert grown < memory_bound_mib(48, tsan_factor=5, asan_factor=6), \
            "the sessions grew the program by %d MiB" % grown
    finally:
        listener.finish()
        end(peers, proc)


QUIET = {
    "ZMQ_PUB": ("SUB", """
        var s = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        print("ready");
        for (;;) sleep(1000);
        """),
    "ZMQ_REP": ("REQ", """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        for (;;) sleep(1000);
        """),
}


@counted
@pytest.mark.parametrize("type_", sorted(QUIET))
def test_departed_peers_are_given_back_while_the_script_is_away(tmp_path, type_):
    """5,000 peers greet a socket whose script makes no ZeroMQ call (a
    publisher that does not publish, a reply socket that does not receive)
    and leave: libzmq gives back what each held without waiting for the
    script (each had kept some 12 KiB until then, 36 MiB in all)."""
    port = free_port()
    peer_type, script = QUIET[type_]
    proc, err = start_program(tmp_path, script % port)
    peers = None
    try:
        base = vm_kib(proc.pid)
        peers = start_peers(port, "greet", 5000, peer_type)
        assert await_done(peers, time_bound_ms(60000) / 1000), "the peers did not end"
        time.sleep(1)
        grown = (vm_kib(proc.pid) - base) / 1024
        # libzmq's small objects per peer cost ThreadSanitizer more than its
        # usual share (before, each peer left some 12 KiB, three times that under it):
        # some 14 MiB grown here, 92 to 117 under it, for either socket.
        assert grown < memory_bound_mib(24, tsan_factor=6), "the departed peers left %d MiB held" % grown
    finally:
        end(peers, proc)


@counted
def test_departed_peers_requests_cut_no_live_peer(tmp_path):
    """60 peers each send a reply socket whose script does not receive a
    request of 1 MB and leave, 60 MB in all past the socket's 16 MiB: their
    requests are dropped while the script is away, and what they hold
    meanwhile cuts no peer that asks after they left (peers were cut off
    holding nothing, and a live peer's request was lost), so the request of
    a live peer that asks then is the one the script takes."""
    port = free_port()
    proc, err = start_program(tmp_path, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        while (IO.getfsize("go") <= 0) sleep(20);
        var m = s.receiveString(true);
        s.sendString("a:" + m.substring(0, 10));
        """ % port, conf="[zmq]\nmax_message_mib = 2\npeer_queue_mib = 4\nsocket_held_mib = 16\n")
    ctx = zmq.Context()
    try:
        big = b"r" * 1000000
        # Their own context ends once each has sent its request whole and gone.
        gone_ctx = zmq.Context()
        for _ in range(60):
            gone = gone_ctx.socket(zmq.REQ)
            gone.connect("tcp://127.0.0.1:%d" % port)
            gone.send(big)
            gone.close(linger=int(time_bound_ms(20000)))
        gone_ctx.term()
        time.sleep(time_bound_ms(1500) / 1000)
        # A peer still sending its request when the socket passed its budget
        # is a live one, and may be cut; once they left, nobody is.
        before = len(err)
        live = ctx.socket(zmq.REQ)
        live.setsockopt(zmq.LINGER, 0)
        live.setsockopt(zmq.RCVTIMEO, int(time_bound_ms(20000)))
        live.connect("tcp://127.0.0.1:%d" % port)
        live.send(b"live one")
        time.sleep(0.5)
        write_file(str(tmp_path), "go", "1")
        # Answered: the live peer was not cut (its request would be lost).
        assert live.recv() == b"a:live one"
        # A departing peer cut while its request was under way may be said
        # late on a loaded machine; none is cut holding less than that.
        for line in err[before:]:
            if "cut off :" in line:
                held = re.search(r"it holds (\d+) KiB", line)
                assert held and int(held.group(1)) >= 900, "".join(err)
    finally:
        ctx.destroy(linger=0)
        end(proc)


# The script keeps a live peer's request while departed peers' pile up
# behind it: it has not received it yet, or received it and not answered.
SLOW_REPLIERS = {
    "not received": """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        while (IO.getfsize("go") <= 0) sleep(20);
        var m = s.receiveString(true);
        s.sendString("a:" + m);
        m = s.receiveString(true);
        s.sendString("b:" + m);
        """,
    "not answered": """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        var m = s.receiveString(true);
        while (IO.getfsize("go") <= 0) sleep(20);
        s.sendString("a:" + m);
        m = s.receiveString(true);
        s.sendString("b:" + m);
        """,
}


@counted
@pytest.mark.parametrize("script", sorted(SLOW_REPLIERS))
def test_departed_peers_requests_behind_a_live_one_cut_nobody(tmp_path, script):
    """A live peer asks first; while the script keeps its request (not yet
    received, or not yet answered), 200 peers each send a request of 1 MB
    and leave, 200 MB in all past the socket's 16 MiB: their requests are
    dropped as they come, behind the live one, so the program's memory stays
    bounded, no peer is cut off, the live peer gets its answer and a second
    one after it too. (They stayed in libzmq behind the live request until
    the script answered: past the budget each newcomer was cut off.)"""
    port = free_port()
    proc, err = start_program(tmp_path, SLOW_REPLIERS[script] % port,
                              conf="[zmq]\nmax_message_mib = 2\npeer_queue_mib = 4\nsocket_held_mib = 16\n")
    ctx = zmq.Context()
    try:
        first = ctx.socket(zmq.REQ)
        first.setsockopt(zmq.LINGER, 0)
        first.setsockopt(zmq.RCVTIMEO, int(time_bound_ms(20000)))
        first.connect("tcp://127.0.0.1:%d" % port)
        first.send(b"first")
        time.sleep(0.5)
        base = vm_kib(proc.pid, "VmHWM")
        big = b"r" * 1000000
        for _ in range(200):
            # Each in a context of its own, which ends once the request is
            # sent whole: one peer sends at a time.
            gone_ctx = zmq.Context()
            gone = gone_ctx.socket(zmq.REQ)
            gone.connect("tcp://127.0.0.1:%d" % port)
            gone.send(big)
            gone.close(linger=int(time_bound_ms(20000)))
            gone_ctx.term()
            time.sleep(0.02)
        time.sleep(time_bound_ms(1500) / 1000)
        grown = growth_mib(proc.pid, base)
        # What departed peers sent is given back within a look or two: a
        # peak of some 9 MiB (held behind the live request, 37 MiB, with
        # every newcomer cut off past the budget).
        assert grown < memory_bound_mib(24), "the departed peers' requests made the program hold %d MiB" % grown
        write_file(str(tmp_path), "go", "1")
        assert first.recv() == b"a:first"
        second = ctx.socket(zmq.REQ)
        second.setsockopt(zmq.LINGER, 0)
        second.setsockopt(zmq.RCVTIMEO, int(time_bound_ms(20000)))
        second.connect("tcp://127.0.0.1:%d" % port)
        second.send(b"second")
        assert second.recv() == b"b:second"
        proc.wait(timeout=time_bound_ms(20000) / 1000)
        assert not any("cut off" in l for l in err), "".join(err)
    finally:
        ctx.destroy(linger=0)
        end(proc)


# Requests a live DEALER sends ahead of their answers: how many, how large.
PIPELINED = {"300,000 small": (300000, 10), "20 of 1.5 MB": (20, 1500000)}


@counted
@pytest.mark.parametrize("kind", sorted(PIPELINED))
def test_a_peer_sending_requests_ahead_is_held_back_not_cut(tmp_path, kind):
    """A live DEALER sends many requests ahead of their answers while the
    script is away: the socket reads at most one of them ahead of the script
    beside the one it keeps, and libzmq's queue holds the peer back, so the
    program's memory stays bounded, the peer is not cut off (read ahead, 20
    of 1.5 MB passed what a peer may hold, 10 MiB) and its requests are
    answered in order."""
    count, size = PIPELINED[kind]
    port = free_port()
    proc, err = start_program(tmp_path, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        while (IO.getfsize("go") <= 0) sleep(20);
        for (;;) {
            var m = s.receiveString(true);
            s.sendString(m.substring(0, 8) + " " + m.length);
            if (m.charAt(0) == "E") break;
        }
        """ % port, conf="[zmq]\nmax_message_mib = 2\npeer_queue_mib = 4\nsocket_held_mib = 16\n")
    ctx = zmq.Context()
    try:
        base = vm_kib(proc.pid, "VmHWM")
        dealer = ctx.socket(zmq.DEALER)
        dealer.setsockopt(zmq.LINGER, 0)
        dealer.setsockopt(zmq.SNDHWM, 0)
        dealer.setsockopt(zmq.RCVTIMEO, int(time_bound_ms(20000)))
        dealer.connect("tcp://127.0.0.1:%d" % port)
        pad = b"p" * max(0, size - 8)
        for n in range(count):
            dealer.send_multipart([b"", b"%07d " % n + pad], copy=False)
        dealer.send_multipart([b"", b"E"])
        time.sleep(time_bound_ms(2000) / 1000)
        grown = growth_mib(proc.pid, base)
        assert grown < memory_bound_mib(24), "%s requests made the program hold %d MiB" % (kind, grown)
        write_file(str(tmp_path), "go", "1")
        for n in range(count):
            assert dealer.recv_multipart() == [b"", b"%07d  %d" % (n, len(pad) + 8)], "".join(err)
        assert dealer.recv_multipart() == [b"", b"E 1"]
        assert not any("cut off" in l for l in err), "".join(err)
    finally:
        ctx.destroy(linger=0)
        end(proc)
