"""ZmqSocket's publisher and reply socket beside what ordinary peers do:
subscribers that share topics or have many, peers that ask and leave
fast, and the lines that say whom a cut reached. The program's memory is
watched from /proc."""
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest
import zmq

from tavexrun import (COUNTING_MACHINES, OUT_JS, emulated, free_port, memory_bound_mib, program_machine,
                      program_with_conf, time_bound_ms, vm_kib, wait_until, write_file)

counted = pytest.mark.skipif(program_machine() not in COUNTING_MACHINES,
                             reason="libzmq's reads are not counted on this processor")

# A publisher that says "tick N" every 50 ms.
TICKING_PUB = """
    var s = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
    print("ready");
    for (var n = 0; ; n++) { s.sendString("tick " + n); sleep(50); }
    """


def start_program(tmp_path, script, conf=""):
    program = program_with_conf(str(tmp_path), conf)
    write_file(str(tmp_path), "boot.js", OUT_JS + script)
    proc = subprocess.Popen(emulated([program, "-f", "boot.js"]), cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if line.endswith("> ready\n"):
            break
    err = []
    threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True).start()
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc, err


def end(proc):
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.communicate()


def topics(count, size, seed):
    """count topics of size bytes: the same for the same seed."""
    rnd = random.Random(seed)
    return [bytes(rnd.getrandbits(8) for _ in range(size)) for _ in range(count)]


def ticks_heard(subs, seconds):
    """The tick numbers each subscriber heard over seconds."""
    heard = [set() for _ in subs]
    poller = zmq.Poller()
    for s in subs:
        poller.register(s, zmq.POLLIN)
    end_at = time.monotonic() + seconds
    while time.monotonic() < end_at:
        for s, _ in poller.poll(100):
            while True:
                try:
                    heard[subs.index(s)].add(int(s.recv(zmq.NOBLOCK).split()[1]))
                except zmq.Again:
                    break
    return heard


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
            for t in topics(count, size, 1 if shared else 100 + k):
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


@counted
def test_each_cut_line_names_its_own_peer(tmp_path):
    """Three peers, one after another, each cut for a topic too large: the
    first is named with its size, the others are counted, and the count
    said when the program ends names no peer (it repeated the first one's
    line, naming it for the others' cuts)."""
    from test_zmq_socket_peers import start_peers
    port = free_port()
    proc, err = start_program(tmp_path, TICKING_PUB % port)
    try:
        for n in range(3):
            peers = start_peers(port, "topics", "3.1", 60000, 60000, 1)
            try:
                # Only the first is said at once.
                assert wait_until(lambda: any("cut off" in l for l in err), time_bound_ms(10000) / 1000)
                time.sleep(0.5)
            finally:
                peers.kill()
                peers.communicate()
        proc.terminate()
        proc.wait(timeout=time_bound_ms(20000) / 1000)
        time.sleep(0.2)
        named = [l.split()[2] for l in err if l.startswith("ZMQ peer ")]
        assert len(named) == len(set(named)), "".join(err)
        assert len(named) == 1 and "a subscription of 60000 bytes" in err[0], "".join(err)
        assert any(l.startswith("ZMQ : 2 more peers cut off since ") and
                   l.endswith("each for a subscription larger than any a subscriber uses.\n") for l in err), \
            "".join(err)
    finally:
        end(proc)
