"""ZmqSocket's link over ordinary peers (python3-zmq): a part over the part
cap cuts its peer with one line and a connecting socket connects again; what
libzmq read before its peer left reaches the script; many idle sockets cost
few threads and next to no CPU."""
import os
import subprocess
import threading
import time

import pytest
import zmq

from tavexrun import (COUNTING_MACHINES, EMULATOR, OUT_JS, emulated, free_port, program_machine, program_with_conf,
                      wait_until, write_file)

counted = pytest.mark.skipif(program_machine() not in COUNTING_MACHINES,
                             reason="libzmq's reads are not counted on this processor")

CAP = 16 << 20  # zmq/max_message_mib's default


def start(tmp_path, script, conf=""):
    """tavex running boot.js, its output read into lines by a thread, once it
    printed "ready"."""
    program = program_with_conf(str(tmp_path), conf)
    write_file(str(tmp_path), "boot.js", OUT_JS + script)
    proc = subprocess.Popen(emulated([program, "-f", "boot.js"]), cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = [], []

    def read(stream, into):
        for line in stream:
            into.append(line)

    for stream, into in ((proc.stdout, out), (proc.stderr, err)):
        threading.Thread(target=read, args=(stream, into), daemon=True).start()
    assert wait_until(lambda: any(l.endswith("> ready\n") for l in out) or proc.poll() is not None, 30), "no start"
    assert proc.poll() is None, "".join(err)
    return proc, out, err


def finish(proc, timeout=60):
    try:
        proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def said(lines, text):
    return any(text in l for l in list(lines))


@counted
def test_a_subscriber_cuts_a_part_over_the_cap_and_hears_its_publisher_again(tmp_path):
    """A publisher sends small messages, one of exactly the part cap, then one
    of the cap + 1 byte (and, another time, 20 MiB): the subscriber takes the
    first whole, cuts its publisher off with one line, connects again by
    itself and hears what comes next."""
    for big in (CAP + 1, 20 << 20):
        port = free_port()
        folder = tmp_path / str(big)
        folder.mkdir()
        proc, out, err = start(folder, """
            var s = new ZmqSocket("ZMQ_SUB", "tcp://127.0.0.1:%d");
            print("ready");
            for (;;) {
                var m = s.receiveString(true);
                if (m.length == %d) print("whole cap");
                else if (m.length > 1000) print("large " + m.length);
                else print("got " + m);
                if (m == "after") break;
            }
            """ % (port, CAP))
        ctx = zmq.Context()
        try:
            pub = ctx.socket(zmq.XPUB)
            pub.setsockopt(zmq.LINGER, 0)
            pub.setsockopt(zmq.RCVTIMEO, 20000)
            pub.setsockopt(zmq.XPUB_VERBOSE, 1)  # each subscription, again after a reconnect
            pub.bind("tcp://127.0.0.1:%d" % port)
            assert pub.recv() == b"\x01"
            pub.send(b"small")
            pub.send(b"c" * CAP)
            assert wait_until(lambda: said(out, "whole cap"), 30), "".join(out + err)
            pub.send(b"small")
            pub.send(b"b" * big)
            # Back by itself: it subscribes again (its leaving cancelled).
            try:
                while pub.recv() != b"\x01":
                    pass
            except zmq.Again:
                raise AssertionError("the subscriber did not connect again: " + "".join(err)) from None
            assert wait_until(lambda: pub.send(b"after") or proc.poll() is not None, 20)
            finish(proc)
            assert proc.returncode == 0, "".join(err)
            assert said(out, "got after"), "".join(out + err)
            assert not said(out, "large"), "".join(out)
            cuts = [l for l in err if "cut off" in l]
            assert len(cuts) == 1, "".join(err)
            assert "a message part of %d bytes" % big in cuts[0], cuts[0]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            ctx.destroy(linger=0)


@counted
def test_a_request_answered_over_the_cap_returns_nothing_at_once_and_asks_again(tmp_path):
    """A reply socket answers a request with 17 MiB: the request socket cuts
    it off with one line, its receive returns "" within a few seconds, and
    it asks again over a new connection and is answered."""
    port = free_port()
    ctx = zmq.Context()
    rep = ctx.socket(zmq.REP)
    rep.setsockopt(zmq.LINGER, 0)
    rep.setsockopt(zmq.RCVTIMEO, 30000)
    rep.bind("tcp://127.0.0.1:%d" % port)
    proc = None
    try:
        proc, out, err = start(tmp_path, """
            var s = new ZmqSocket("ZMQ_REQ", "tcp://127.0.0.1:%d");
            print("ready");
            print("sent " + s.sendString("one"));
            var t = Date.now();
            var a = s.receiveString(true);
            print("first [" + a.length + "] " + (Date.now() - t < 10000 ? "soon" : "late"));
            print("sent " + s.sendString("two"));
            print("second " + s.receiveString(true));
            """ % port)
        assert rep.recv() == b"one"
        rep.send(b"a" * (17 << 20))
        assert rep.recv() == b"two"
        rep.send(b"fine")
        finish(proc)
        text = "".join(out)
        assert proc.returncode == 0, "".join(err)
        assert "first [0] soon" in text and "second fine" in text, text + "".join(err)
        assert text.count("sent true") == 2, text
        assert sum("cut off" in l for l in err) == 1, "".join(err)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        if not ctx.closed:
            ctx.destroy(linger=0)


def test_a_subscriber_takes_every_message_its_publisher_sent_before_it_left(tmp_path):
    """A publisher that never drops (linger -1) sends 200,000 messages of 64
    bytes over ipc and closes: the script takes all 200,000, as a plain
    libzmq subscriber does."""
    endpoint = "ipc://%s/pub.sock" % tmp_path
    count = 200000
    proc, out, err = start(tmp_path, """
        var s = new ZmqSocket("ZMQ_SUB", "%s");
        print("ready");
        var n = 0, quiet = 0;
        while (quiet < 50) {
            var m = s.receiveString(false);
            if (m.length == 64) { n++; quiet = 0; continue; }
            if (n > 0) quiet++;
            sleep(100);
        }
        print("taken " + n);
        """ % endpoint)
    ctx = zmq.Context()
    try:
        pub = ctx.socket(zmq.XPUB)
        pub.setsockopt(zmq.SNDHWM, 0)
        pub.setsockopt(zmq.LINGER, -1)
        pub.setsockopt(zmq.RCVTIMEO, 20000)
        pub.bind(endpoint)
        assert pub.recv() == b"\x01"
        body = b"m" * 64
        for _ in range(count):
            pub.send(body)
        pub.close()
        ctx.term()  # with linger -1, once all went out
        finish(proc, 120)
        assert proc.returncode == 0, "".join(err)
        assert said(out, "taken %d" % count), "".join(out + err)
        assert not said(err, "cut off"), "".join(err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if not ctx.closed:
            ctx.destroy(linger=0)


def test_a_subscriber_its_script_holds_back_slows_no_other_socket_and_loses_nothing(tmp_path):
    """All sockets share one I/O thread. A subscriber whose script does not
    take its publisher's large messages holds that publisher back; meanwhile
    another subscriber hears its ticks and a reply socket answers each
    request within a few seconds; once the script takes the held messages,
    all of them arrive, in order, and nobody is cut off."""
    count, size = 40, 256 << 10  # 10 MiB, five times the hold-back's 2 MiB
    port = free_port()
    proc, out, err = start(tmp_path, """
        var slow = new ZmqSocket("ZMQ_SUB", "ipc://%(dir)s/slow.sock");
        var ticks = new ZmqSocket("ZMQ_SUB", "ipc://%(dir)s/ticks.sock");
        var rep = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%(port)d");
        print("ready");
        var heard = 0, answered = 0;
        while (heard < 20 || answered < 20) {
            var t = ticks.receiveString(false);
            if (t.length > 0) heard++;
            var q = rep.receiveString(false);
            if (q.length > 0) { rep.sendString("a" + q); answered++; }
            if (t.length == 0 && q.length == 0) sleep(5);
        }
        print("served");
        var next = 0;
        while (next < %(count)d) {
            var m = slow.receiveString(true);
            if (m.length != %(size)d || m.substring(0, 5) != ("0000" + next).slice(-5)) break;
            next++;
        }
        print("slow " + next + " in order");
        """ % {"dir": tmp_path, "port": port, "count": count, "size": size},
        conf="[zmq]\nmax_message_mib = 1\npeer_queue_mib = 2\n")
    ctx = zmq.Context()
    try:
        slow = ctx.socket(zmq.XPUB)
        slow.setsockopt(zmq.XPUB_NODROP, 1)
        slow.setsockopt(zmq.SNDHWM, 0)
        slow.setsockopt(zmq.LINGER, 0)
        slow.setsockopt(zmq.RCVTIMEO, 20000)
        slow.bind("ipc://%s/slow.sock" % tmp_path)
        assert slow.recv() == b"\x01"
        for i in range(count):
            slow.send(b"%05d" % i + b"m" * (size - 5))
        ticks = ctx.socket(zmq.PUB)
        ticks.setsockopt(zmq.LINGER, 0)
        ticks.bind("ipc://%s/ticks.sock" % tmp_path)
        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, 10000)
        req.connect("tcp://127.0.0.1:%d" % port)
        time.sleep(1)  # the slow subscriber held back by now
        for i in range(20):
            ticks.send(b"tick %d" % i)
            req.send(b"q%d" % i)
            t0 = time.monotonic()
            assert req.recv() == b"aq%d" % i, "".join(err)
            assert time.monotonic() - t0 < 5
        # Ticks sent before the subscriber heard the first may be lost:
        # on until it heard 20.
        assert wait_until(lambda: ticks.send(b"tick") or said(out, "served") or proc.poll() is not None, 30), \
            "".join(out + err)
        finish(proc)
        assert proc.returncode == 0, "".join(err)
        assert said(out, "slow %d in order" % count), "".join(out + err)
        assert not said(err, "cut off"), "".join(err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        ctx.destroy(linger=0)


def proc_threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def proc_cpu_s(pid):
    """CPU time the process has used so far, all its threads [s]."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_sockets_cost_few_threads_and_next_to_no_cpu(tmp_path):
    """200 sockets in one script (100 publishers, each with one of 100
    subscribers connected) doing nothing: one libzmq context for all of
    them (its I/O thread and its reaper) and one keeper, a handful of
    threads beside the script's own (before: two threads a socket, some
    405), and under 3 % of a core over 5 s (before: 13 %, a keeper each
    looking every 0.1 s)."""
    proc, out, err = start(tmp_path, """
        var socks = [];
        for (var i = 0; i < 100; i++) {
            socks.push(new ZmqSocket("ZMQ_PUB", "ipc://%(dir)s/p" + i + ".sock"));
            socks.push(new ZmqSocket("ZMQ_SUB", "ipc://%(dir)s/p" + i + ".sock"));
        }
        print("sockets " + socks.length);
        print("ready");
        for (;;) sleep(1000);
        """ % {"dir": tmp_path})
    try:
        time.sleep(1)  # connections made
        threads = proc_threads(proc.pid)
        cpu0, t0 = proc_cpu_s(proc.pid), time.monotonic()
        time.sleep(5)
        share = (proc_cpu_s(proc.pid) - cpu0) / (time.monotonic() - t0)
        assert said(out, "sockets 200"), "".join(out + err)
        assert threads <= 30, "%d threads for 200 sockets" % threads
        assert share < 0.03, "idle sockets took %.1f %% of a core" % (share * 100)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_script_of_many_sockets_ends_promptly_and_its_last_answer_arrives(tmp_path):
    """A script with 100 publishers, 100 subscribers, 20 requests whose peer
    never comes and a reply socket falls off its end right after answering
    8 MiB: the program ends within a few seconds (before: 40-46 s, each
    socket's context ended after the one before it, a linger each), and the
    answer libzmq had been given reaches its peer whole."""
    port = free_port()
    program = program_with_conf(str(tmp_path), "")
    write_file(str(tmp_path), "boot.js", OUT_JS + """
        var socks = [];
        for (var i = 0; i < 100; i++) {
            socks.push(new ZmqSocket("ZMQ_PUB", "ipc://%(dir)s/p" + i + ".sock"));
            socks.push(new ZmqSocket("ZMQ_SUB", "ipc://%(dir)s/p" + i + ".sock"));
        }
        for (var i = 0; i < 20; i++) {
            var req = new ZmqSocket("ZMQ_REQ", "ipc://%(dir)s/nobody" + i + ".sock");
            req.sendString("never read");
            socks.push(req);
        }
        var rep = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%(port)d");
        print("ready");
        var asked = rep.receiveString(true);
        var big = "a";
        while (big.length < (8 << 20)) big += big;
        rep.sendString(big);
        print("answered " + asked);
        """ % {"dir": tmp_path, "port": port})
    ctx = zmq.Context()
    try:
        proc = subprocess.Popen(emulated([program, "-f", "boot.js"]), cwd=str(tmp_path), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        lines = []
        threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()
        assert wait_until(lambda: said(lines, "> ready") or proc.poll() is not None, 60), "".join(lines)
        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, 30000)
        req.connect("tcp://127.0.0.1:%d" % port)
        req.send(b"go")
        assert wait_until(lambda: said(lines, "answered go") or proc.poll() is not None, 30), "".join(lines)
        # Tenfold under the emulator.
        bound = 8 * (10 if EMULATOR else 1)
        t0 = time.monotonic()
        try:
            proc.wait(bound * 3)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        took = time.monotonic() - t0
        assert len(req.recv()) == 8 << 20
        assert proc.returncode == 0, "".join(lines)
        assert took < bound, "the program took %.1f s to end" % took
        assert not said(lines, "still closing"), "".join(lines)
    finally:
        ctx.destroy(linger=0)
