"""ZmqSocket's publisher and reply socket beside what ordinary peers do:
subscribers that share topics or have many, peers that ask and leave
fast, and the lines that say whom a cut reached. The program's memory is
watched from /proc."""
import os
import socket
import struct
import subprocess
import sys
import time

import pytest
import zmq

from tavexrun import free_port, memory_bound_mib, time_bound_ms, vm_kib, wait_until, write_file

from zmq_peers import TICKING_PUB, Crowd, counted, cpu_seconds, crowd_topics, ticks_heard
from test_zmq_socket_peers import end, start_program


# subscribers, topics each, bytes a topic, whether they share them
SUBSCRIBERS = [(3, 700, 52, True), (10, 300, 52, True), (1, 900, 64, False), (30, 3000, 40, True)]


@counted
@pytest.mark.parametrize("subs,count,size,shared", SUBSCRIBERS,
                         ids=["3 x 700 shared", "10 x 300 shared", "1 x 900 distinct", "30 x 3000 shared"])
def test_ordinary_subscribers_hear_every_message(tmp_path, subs, count, size, shared):
    """pyzmq subscribers with many topics, shared or not, beside "tick":
    each hears (nearly) every message the script publishes, and nobody is
    cut off. (Each subscriber was counted for the whole table: three
    sharing 700 topics heard 2, 0 and 0 of 80 messages, cut again at every
    reconnect; one with 900 distinct topics was cut at each.)"""
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port)
    ctx = zmq.Context()
    try:
        socks = []
        for k in range(subs):
            s = ctx.socket(zmq.SUB)
            s.setsockopt(zmq.LINGER, 0)
            # libzmq's subscriber drops the subscriptions that pass its send
            # queue when it connects.
            s.setsockopt(zmq.SNDHWM, 0)
            s.setsockopt(zmq.SUBSCRIBE, b"tick")
            for t in crowd_topics(count, size, 1 if shared else 100 + k):
                s.setsockopt(zmq.SUBSCRIBE, t)
            s.connect("tcp://127.0.0.1:%d" % port)
            socks.append(s)
        assert wait_until(lambda: all(ticks_heard([s], 0.2)[0] for s in socks), time_bound_ms(30000) / 1000), \
            "".join(err)
        heard = ticks_heard(socks, 4)
        for n, got in enumerate(heard):
            assert got, "subscriber %d heard nothing: %s" % (n, "".join(err))
            sent = max(got) - min(got) + 1
            assert len(got) >= 0.9 * sent, "subscriber %d heard %d of %d: %s" % (n, len(got), sent, "".join(err))
        assert not any("cut off" in l for l in err), "".join(err)
    finally:
        ctx.destroy(linger=0)
        end(proc)


def every_tick(crowd, seconds):
    """What each of a crowd's subscribers heard over seconds: whether it
    heard every tick sent meanwhile, and how many were sent."""
    heard = crowd.heard(seconds)
    spans = [max(h) - min(h) + 1 if h else 0 for h in heard]
    return [bool(h) and len(h) == span for h, span in zip(heard, spans)], max(spans)


@counted
def test_a_hundred_ordinary_subscribers_hear_every_tick(tmp_path):
    """100 pyzmq subscribers, each of "tick", 2,000 40-byte topics that all
    share and 50 of their own: each hears every tick, the program grows
    within twice what a plain pyzmq publisher does with the same peers
    (28.5 MiB), and once they left no thread of it stays busy. (One was
    cut for the table of all, the others chosen after it again and again as
    it came back; the keeper spent a core in libzmq under the socket's lock
    freeing what each cut left, the script's send waited for it, and from
    some 20 s on none heard anything, the program growing 4 MiB a second.)"""
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port)
    crowd = None
    try:
        base = vm_kib(proc.pid)
        crowd = Crowd(port, 100, 2000, 50)
        assert crowd.all_hear(time_bound_ms(30000) / 1000), "".join(err)
        full, sent = every_tick(crowd, 3)
        assert all(full), "%d of 100 heard every tick: %s" % (sum(full), "".join(err))
        # The script's sends were not held back: 60 in 3 s alone.
        assert sent >= 30, "the script sent %d ticks in 3 s" % sent
        grown = (vm_kib(proc.pid) - base) / 1024
        assert grown < memory_bound_mib(57, tsan_factor=5, asan_factor=6), "the program grew %d MiB" % grown
        assert not any("cut off" in l or "wait unread" in l for l in err), "".join(err)
        crowd.close()
        crowd = None
        # libzmq gives back their pipes and topics as they go (some 0.4 s of
        # a core here, longer on a loaded machine, and its small allocations
        # cost AddressSanitizer far more than its usual factor); then quiet
        # for good.
        quiet_s = 80 if "LSAN_OPTIONS" in os.environ else time_bound_ms(10000) / 1000
        quiet_by = time.monotonic() + quiet_s
        while True:
            before = cpu_seconds(proc.pid)
            time.sleep(2)
            used = cpu_seconds(proc.pid) - before
            if used < 0.2 * (time_bound_ms(1000) / 1000):
                break
            assert time.monotonic() < quiet_by, "the program still used %.2f s of CPU in 2 s" % used
    finally:
        if crowd:
            crowd.close()
        end(proc)


@counted
def test_the_socket_bound_refuses_the_newest_subscribers_and_never_an_established_one(tmp_path):
    """With room for some 40 subscribers of 50 distinct topics (the
    socket's table bound at 8 MiB), 20 established ones, then 30 newcomers:
    the established ones hear every tick throughout and are never cut, the
    newcomers past the bound wait unread (one line) without a loop of
    reconnections, and once the established ones leave, they are read and
    hear the publisher."""
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port, conf="[zmq]\nsocket_held_mib = 8\n")
    old = new = None
    try:
        old = Crowd(port, 20, 0, 50, seed=11)
        assert old.all_hear(time_bound_ms(15000) / 1000), "".join(err)
        new = Crowd(port, 30, 0, 50, seed=12)
        assert wait_until(lambda: any("wait unread" in l for l in err), time_bound_ms(15000) / 1000), "".join(err)
        full, _ = every_tick(old, 3)
        assert all(full), "%d of 20 heard every tick: %s" % (sum(full), "".join(err))
        heard = new.heard(1)
        assert 0 < sum(1 for h in heard if h) < 30, "".join(err)
        # Those refused stay connected, unread: no loop.
        before = cpu_seconds(proc.pid)
        time.sleep(2)
        used = cpu_seconds(proc.pid) - before
        assert used < 0.3 * (time_bound_ms(1000) / 1000), "the program used %.2f s of CPU in 2 s" % used
        assert not any("cut off" in l for l in err), "".join(err)
        old.close()
        old = None
        assert new.all_hear(time_bound_ms(15000) / 1000), "".join(err)
        assert not any("cut off" in l for l in err), "".join(err)
    finally:
        for c in (old, new):
            if c:
                c.close()
        end(proc)


@counted
def test_each_cut_line_names_its_own_peer(tmp_path):
    """Three peers, one after another, each cut for a topic too large: the
    first is named with its size, the others are counted, and the count
    said when the program ends names no peer (it repeated the first one's
    line, naming it for the others' cuts)."""
    from test_zmq_socket_peers import read_line, start_peers
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port)
    try:
        for n in range(3):
            peers = start_peers(port, "topics", "3.1", 60000, 60000, 1, "cut")
            try:
                assert read_line(peers, time_bound_ms(10000) / 1000) == "cut\n", "".join(err)
                # Only the first is said at once (just after its reset).
                assert wait_until(lambda: any("cut off" in l for l in err), time_bound_ms(5000) / 1000), "".join(err)
            finally:
                peers.kill()
                peers.communicate()
        proc.terminate()
        proc.wait(timeout=time_bound_ms(20000) / 1000)
        # Its last lines, read by a thread of ours.
        wait_until(lambda: any(l.startswith("ZMQ : ") for l in err), time_bound_ms(5000) / 1000)
        named = [l.split()[2] for l in err if l.startswith("ZMQ peer ")]
        assert len(named) == len(set(named)), "".join(err)
        assert len(named) == 1 and "a subscription of 60000 bytes" in err[0], "".join(err)
        assert any(l.startswith("ZMQ : 2 more peers cut off since ") and
                   l.endswith("each for a subscription larger than any a subscriber uses.\n") for l in err), \
            "".join(err)
    finally:
        end(proc)


# Raw ZMTP 3.1 REQ peers, over PROCS processes: each greets, sends one
# request of 100 bytes once greeted back, and leaves after STAY seconds.
# Prints "done" once all left.
DEPARTING = r"""
import collections, multiprocessing, socket, struct, sys, time
port, total, procs, stay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
def frame(body, flags):
    return bytes([flags, len(body)]) + body
def one():
    g = bytearray(64)
    g[0], g[9], g[10], g[11], g[12:16] = 0xFF, 0x7F, 3, 1, b"NULL"
    ready = b"\x05READY\x0bSocket-Type" + struct.pack(">I", 3) + b"REQ"
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    s.sendall(bytes(g) + frame(ready, 4))
    got = b""
    while len(got) < 66 or len(got) < 66 + got[65]:
        more = s.recv(4096)
        if not more:
            break
        got += more
    s.sendall(frame(b"", 1) + frame(b"q" * 100, 0))
    return s
def run(n):
    staying = collections.deque()
    for _ in range(n):
        try:
            staying.append((time.monotonic(), one()))
        except OSError:
            pass
        while staying and time.monotonic() - staying[0][0] >= stay:
            staying.popleft()[1].close()
    for _, s in staying:
        s.close()
if __name__ == "__main__":
    ps = [multiprocessing.Process(target=run, args=(total // procs,)) for _ in range(procs)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    print("done", flush=True)
"""


@counted
@pytest.mark.parametrize("stay", [0, 0.3], ids=["leave at once", "stay 0.3 s"])
def test_fast_departing_requesters_cut_no_live_peer(tmp_path, stay):
    """3,000 peers each send a reply socket whose script does not receive
    yet a request and leave, some 1,000 a second, while live peers ask too:
    what the departed ones left is given back as they come, so no live peer
    is cut off and each is answered. (A departed peer's request read while
    a new peer on its descriptor had one too was kept as the newcomer's,
    which stopped the reading of departed requests.)"""
    port = free_port()
    proc, err = start_program(tmp_path, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        while (IO.getfsize("go") <= 0) sleep(20);
        for (;;) {
            var m = s.receiveString(true);
            if (m.length < 100) s.sendString("a:" + m);
            else s.sendString("");
        }
        """ % port, conf="[zmq]\nmax_message_mib = 1\npeer_queue_mib = 1\nsocket_held_mib = 32\n")
    ctx = zmq.Context()
    flood = None
    try:
        base = vm_kib(proc.pid)
        flood = subprocess.Popen([sys.executable, "-c", DEPARTING, str(port), "3000", "6", str(stay)],
                                 stdout=subprocess.PIPE, text=True)
        live = []
        for n in range(20):
            r = ctx.socket(zmq.REQ)
            r.setsockopt(zmq.LINGER, 0)
            r.setsockopt(zmq.RCVTIMEO, int(time_bound_ms(30000)))
            r.connect("tcp://127.0.0.1:%d" % port)
            r.send(b"live %d" % n)
            live.append(r)
            time.sleep(0.1)
        assert flood.stdout.readline() == "done\n"
        flood.wait(timeout=10)
        time.sleep(time_bound_ms(1500) / 1000)
        grown = (vm_kib(proc.pid) - base) / 1024
        write_file(str(tmp_path), "go", "1")
        for n, r in enumerate(live):
            assert r.recv() == b"a:live %d" % n, "".join(err)
        assert not any("cut off" in l for l in err), "".join(err)
        # libzmq's own share: a plain router reading every 100 ms grew 17 MiB
        # (leave at once) and 35 MiB (stay) here, the program 5 and 26 (55
        # once under load: the stay's some 300 connections at a time are
        # libzmq's and the heap's, not what departed peers left).
        bound = 48 if stay == 0 else 96
        assert grown < memory_bound_mib(bound, tsan_factor=6), "the departed peers left %d MiB held" % grown
    finally:
        ctx.destroy(linger=0)
        if flood is not None and flood.poll() is None:
            flood.kill()
        end(proc)
