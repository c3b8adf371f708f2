"""ZmqSocket against python3-zmq peers on free loopback tcp ports: REP, REQ,
PUB and SUB, text, sample and float messages both ways, configuration
errors, hostile arguments, and waiting receives that a kill ends."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message

from tavexrun import (COUNTING_MACHINES, ERR_TEXT_JS, OUT_JS, TAVEX, emulated, free_port, memory_bound_mib,
                      preload_env, program_machine, program_with_conf, run_script, time_bound_ms, values, vm_kib,
                      wait_until, write_file)

PRELUDE = OUT_JS + ERR_TEXT_JS

# Where the program does not count what libzmq reads (32-bit arm), libzmq's
# own limits are all there is: no peer is cut off.
COUNTED = program_machine() in COUNTING_MACHINES
counted = pytest.mark.skipif(not COUNTED, reason="libzmq's reads are not counted on this processor")


class Peer(threading.Thread):
    """Runs body(ctx) beside the tavex run; its result or error is kept.
    Every socket made through sock() has bounded receives and no linger."""

    def __init__(self, body):
        super().__init__(daemon=True)
        self.body = body
        self.ctx = zmq.Context()
        self.result = None
        self.error = None

    def sock(self, kind):
        s = self.ctx.socket(kind)
        s.setsockopt(zmq.RCVTIMEO, 20000)
        s.setsockopt(zmq.SNDTIMEO, 20000)
        s.setsockopt(zmq.LINGER, 0)
        return s

    def run(self):
        try:
            self.result = self.body(self)
        except Exception as e:  # reported by finish()
            self.error = e

    def finish(self):
        self.join(60)
        self.ctx.destroy(linger=0)
        assert not self.is_alive(), "peer still running"
        if self.error:
            raise self.error
        return self.result


def run(script, **kw):
    return run_script(PRELUDE + script, timeout=60, **kw)


def with_peer(body, script, **kw):
    peer = Peer(body)
    peer.start()
    r = run(script, **kw)
    return r, peer.finish()



def peak_growth_mib(pid, base_kib, seconds, enough_mib):
    """How far the program's peak memory rose above base_kib [MiB], watched
    for up to seconds or until it passed enough_mib."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and vm_kib(pid, "VmHWM") - base_kib < enough_mib * 1024:
        time.sleep(0.1)
    return (vm_kib(pid, "VmHWM") - base_kib) / 1024

def test_rep_answers_a_python_request_in_every_format():
    port = free_port()

    def req(p):
        s = p.sock(zmq.REQ)
        s.connect("tcp://127.0.0.1:%d" % port)
        got = []
        s.send(b"ping")
        got.append(s.recv())
        s.send(b"iq")
        got.append(s.recv())
        s.send(b"cs16")
        got.append(s.recv())
        s.send(struct.pack("<3f", 0.25, -0.5, 9.0))  # 12 bytes: one sample
        got.append(s.recv())
        s.send(struct.pack("<f", 2.5))
        got.append(s.recv())
        s.send(b"abc")  # 3 bytes: no float
        got.append(s.recv())
        s.send(b"ab\0cd")
        got.append(s.recv())
        return got

    r, got = with_peer(req, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        out(s.receiveString());          // nothing waiting: at once
        out(s.receiveString(true));
        out(s.sendString("pong"));
        out(s.receiveString(true));
        var iq = new IQData(); iq.setLength(3);
        iq.setSamples(0, new Float32Array([0.5, -1, 1.5, 2, 3, 4]));
        out(s.sendIQ(iq));
        out(s.receiveString(true));
        var two = new IQData(); two.setLength(1000, 2);
        two.setSamples(0, new Float32Array([0.5, -0.25, 1, -1]));
        two.toCS16();
        out(s.sendIQ(two));
        var one = s.receiveIQ(true);
        var back = new Float32Array(2); one.getSamples(0, back);
        out([one.getLength(), one.getChannelCount(), one.getSampleRate(), one.getCenterFrequency(), back[0], back[1]]);
        out(s.sendString("x"));
        out(s.receiveFloat(true));
        out(s.sendString("y"));
        out(s.receiveFloat(true));
        out(s.sendString("z"));
        out(s.receiveString(true));
        out(s.sendString("w"));
        """ % port)
    assert values(r) == ["", "ping", True, "iq", 24, "cs16", 4000, [1, 1, 0, 0, 0.25, -0.5], True, 2.5, True,
                         0, True, "ab", True], r.out + r.err
    assert got[0] == b"pong"
    assert np.array_equal(np.frombuffer(got[1], dtype="<f4"), np.array([0.5, -1, 1.5, 2, 3, 4], dtype=np.float32))
    cs16 = np.frombuffer(got[2], dtype="<i2")
    assert len(got[2]) == 4000
    assert list(cs16[:4]) == [16383, -8191, 32767, -32767] and not cs16[4:].any()
    assert got[3:] == [b"x", b"y", b"z", b"w"]


def test_req_asks_a_python_reply_socket():
    port = free_port()

    def rep(p):
        s = p.sock(zmq.REP)
        s.bind("tcp://127.0.0.1:%d" % port)
        asked = []
        for _ in range(2):
            m = s.recv()
            asked.append(m)
            s.send(b"echo:" + m)
        return asked

    r, asked = with_peer(rep, """
        var s = new ZmqSocket("ZMQ_REQ", "tcp://127.0.0.1:%d");
        out(s.sendString("hello"));
        out(s.sendString("out of turn"));
        out(s.receiveString(true));
        out(s.sendString("again\\u0000tail"));
        out(s.receiveString(true));
        """ % port)
    assert values(r) == [True, False, "echo:hello", True, "echo:again"], r.out + r.err
    assert asked == [b"hello", b"again"]


def subscribers(port, ctl_port, count):
    """A peer body: count subscribers of the publisher on port, which repeats
    "hello" until told on ctl_port that they all hear it; the result is what
    each heard after that up to "end", hellos aside."""

    def body(p):
        subs = []
        for _ in range(count):
            s = p.sock(zmq.SUB)
            s.setsockopt(zmq.SUBSCRIBE, b"")
            s.connect("tcp://127.0.0.1:%d" % port)
            subs.append(s)
        for s in subs:
            while s.recv() != b"hello":
                pass
        ctl = p.sock(zmq.REQ)
        ctl.connect("tcp://127.0.0.1:%d" % ctl_port)
        ctl.send(b"heard")
        ctl.recv()
        heard = []
        for s in subs:
            got = []
            while True:
                m = s.recv()
                if m == b"end":
                    break
                if m != b"hello":
                    got.append(m)
            heard.append(got)
        return heard

    return body


def test_pub_reaches_a_python_subscriber():
    port, ctl_port = free_port(), free_port()

    r, (got,) = with_peer(subscribers(port, ctl_port, 1), """
        var pub = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        var ctl = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        var t0 = Date.now();
        while (ctl.receiveString() == "" && Date.now() - t0 < 30000) { pub.sendString("hello"); sleep(10); }
        ctl.sendString("ok");
        out(pub.sendString("text"));
        var iq = new IQData(); iq.setLength(2); iq.setSamples(0, new Float32Array([1, 2, 3, 4]));
        out(pub.sendIQ(iq));
        var two = new IQData(); two.setLength(1000, 2); two.toCS16();
        out(pub.sendIQ(two));
        out(pub.receiveString());
        pub.sendString("end");
        """ % (port, ctl_port))
    assert values(r) == [True, 16, 4000, ""], r.out + r.err
    assert got[0] == b"text"
    assert np.array_equal(np.frombuffer(got[1], dtype="<f4"), np.array([1, 2, 3, 4], dtype=np.float32))
    assert len(got[2]) == 4000 and len(got) == 3


def test_sub_hears_a_python_publisher():
    port, ctl_port = free_port(), free_port()

    def pub(p):
        s = p.sock(zmq.PUB)
        s.bind("tcp://127.0.0.1:%d" % port)
        ctl = p.sock(zmq.REP)
        ctl.bind("tcp://127.0.0.1:%d" % ctl_port)
        poller = zmq.Poller()
        poller.register(ctl, zmq.POLLIN)
        for _ in range(2000):
            s.send(b"ping")
            if poller.poll(10):
                break
        ctl.recv()
        ctl.send(b"ok")
        for m in [b"go", struct.pack("<3f", 0.5, 0.75, 1.0), b"abc", struct.pack("<f", -3.5), b"ab\0cd", b"xyz",
                  struct.pack("<4f", 1, 2, 3, 4)]:
            s.send(m)
        return True

    r, _ = with_peer(pub, """
        var sub = new ZmqSocket("ZMQ_SUB", "tcp://127.0.0.1:%d");
        var ctl = new ZmqSocket("ZMQ_REQ", "tcp://127.0.0.1:%d");
        out(sub.receiveString(true));
        ctl.sendString("subscribed");
        out(ctl.receiveString(true));
        var m;
        while ((m = sub.receiveString(true)) == "ping");
        out(m);
        var one = sub.receiveIQ(true);
        var back = new Float32Array(2); one.getSamples(0, back);
        out([one.getLength(), back[0], back[1]]);
        out(sub.receiveFloat(true));
        out(sub.receiveFloat(true));
        out(sub.receiveString(true));
        out(sub.receiveIQ(true).getLength());
        out(sub.receiveIQ(true).getLength());
        out([sub.receiveString(), sub.receiveIQ().getLength(), sub.receiveFloat()]);
        """ % (port, ctl_port))
    assert values(r) == ["ping", "ok", "go", [1, 0.5, 0.75], 0, -3.5, "ab", 0, 2, ["", 0, 0]], r.out + r.err


def test_configuration_and_argument_errors():
    port = free_port()
    r = run("""
        var ep = "tcp://127.0.0.1:%d";
        err(function () { new ZmqSocket("zmq_pub", ep); });
        var first = new ZmqSocket("ZMQ_PUB", ep);
        err(function () { new ZmqSocket("ZMQ_PUB", ep); });
        err(function () { new ZmqSocket(); });
        err(function () { new ZmqSocket("ZMQ_PUB"); });
        err(function () { new ZmqSocket("ZMQ_PUB", ep, 1); });
        err(function () { new ZmqSocket(1, ep); });
        err(function () { new ZmqSocket(Symbol("ZMQ_PUB"), ep); });
        err(function () { new ZmqSocket("ZMQ_PUB", 5); });
        err(function () { ZmqSocket("ZMQ_PUB", ep); });
        out(ZmqSocket.length);
        out([first.sendString(), first.sendString(5), first.sendString({toString: function () { return "x"; }}),
             first.sendIQ(), first.sendIQ(5), first.sendIQ(new IQData()), first.sendIQ(new IQData(), 1),
             first.receiveString(true, 1), first.receiveFloat(1), first.receiveIQ("true").getLength()]);
        Duktape.fin(first)(first);
        out([first.sendString("x"), first.receiveString(true), first.sendIQ(new IQData()),
             first.receiveIQ(true), first.receiveFloat(true)]);
        var again = new ZmqSocket("ZMQ_PUB", ep);   // the endpoint was released
        out(again.sendString("x"));
        """ % port)
    assert r.rc == 0, r.err
    v = values(r)
    assert v[8].startswith("ERR:TypeError"), r.out  # not called with new
    assert v[:8] + v[9:] == [
        "ERR:Class ZmqSocket : configuration failed, check console",
        "ERR:Class ZmqSocket : configuration failed, check console",
        "ERR:Class ZmqSocket : constructor expects arguments ",
        "ERR:Class ZmqSocket : constructor expects arguments ",
        "ERR:Class ZmqSocket : constructor expects arguments ",
        "ERR:Class ZmqSocket : constructor expects a String as first argument",
        "ERR:Class ZmqSocket : constructor expects a String as first argument",
        "ERR:Class ZmqSocket : constructor expects a String as second argument",
        2,
        [False, False, False, -1, -1, -1, -1, "", 0, 0],
        [False, "", -1, None, None],
        True,
    ], r.out + r.err
    assert "ZMQ Socket type zmq_pub not handled, error\n" in r.err
    assert "ZMQ Error 98 : [Address already in use]\n" in r.err


KILLED = ["receiveString(true)", "receiveIQ(true)", "receiveFloat(true)"]


@pytest.mark.parametrize("call", KILLED)
def test_a_kill_ends_a_waiting_receive(call):
    port = free_port()
    r = run("""
        function stateOf(t) {
            var l = System.ps();
            for (var i = 0; i < l.length; i++) if (l[i].tid == t) return l[i].task_state;
            return -1;
        }
        var t = createTask("child.js");
        var t0 = Date.now();
        while (stateOf(t) != 3 && Date.now() - t0 < 20000) sleep(5);
        out(stateOf(t));
        var k = Date.now();
        out(System.kill(t));
        waitTask(t);
        out([isTaskRunning(t), Date.now() - k < 1000]);
        """, files={"child.js": """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        s.%s;
        print("not reached");
        """ % (port, call)})
    assert values(r) == [3, True, [False, True]], r.out + r.err
    assert "] killed\n" in r.err and "not reached" not in r.out


def test_a_flooding_peer_cannot_fill_the_memory_of_a_bound_socket(tmp_path):
    """A peer sends 20 messages of 50 MB to a reply socket whose script does
    not read yet: the oversized messages cut the peer off instead of being
    queued, and a normal request is answered afterwards."""
    port = free_port()
    write_file(str(tmp_path), "boot.js", """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("bound");
        while (IO.getfsize("go") <= 0) sleep(20);
        print("got " + s.receiveString(true));
        s.sendString("pong");
        """ % port)
    proc = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    ctx = zmq.Context()
    try:
        for line in proc.stdout:
            if line.endswith("> bound\n"):
                break
        base = vm_kib(proc.pid)
        flood = ctx.socket(zmq.DEALER)
        flood.setsockopt(zmq.LINGER, 0)
        flood.setsockopt(zmq.SNDTIMEO, 20000)
        flood.connect("tcp://127.0.0.1:%d" % port)
        big = b"x" * (50 * 1000 * 1000)
        for _ in range(20):
            flood.send_multipart([b"", big])
        # Loopback moves a GB in about a second; give it ample time, and stop
        # early once the memory has clearly grown.
        grown_mib = peak_growth_mib(proc.pid, base, 8, 600)
        flood.close()
        assert grown_mib < memory_bound_mib(200), "the flood grew the program by %d MiB" % grown_mib

        write_file(str(tmp_path), "go", "1")
        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, 20000)
        req.connect("tcp://127.0.0.1:%d" % port)
        req.send(b"ping")
        assert req.recv() == b"pong"
        req.close()
        out, err = proc.communicate(timeout=30)
        assert "got ping" in out, out + err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


# What a bound socket's peers can make the program hold: with the defaults
# (socket_held_mib 128) the growth measured 139-141 MiB, with 16 MiB 21-24.
MANY_PEERS = [
    # conf, messages of each peer, parts of each message, bound on the growth [MiB]
    ("", 1, 150, 176),
    ("[zmq]\nmax_message_mib = 2\npeer_queue_mib = 4\nsocket_held_mib = 16\n", 20, 1, 40),
]


# Twelve peers that each send `messages` messages of `parts` parts of
# 1.5 MB to the port, then wait to be killed.
MANY_PEERS_FLOOD = """
import sys, time, zmq
port, messages, parts = (int(a) for a in sys.argv[1:])
ctx = zmq.Context()
part = b"x" * 1500000
peers = []
for _ in range(12):
    p = ctx.socket(zmq.DEALER)
    p.setsockopt(zmq.SNDHWM, 0)  # queue them all here, whatever the other side takes
    p.setsockopt(zmq.RECONNECT_IVL, 60000)  # once cut off, it stays away
    p.connect("tcp://127.0.0.1:%d" % port)
    peers.append(p)
for _ in range(messages):
    for p in peers:
        p.send_multipart([b""] + [part] * parts, copy=False)
time.sleep(600)
"""


@counted
@pytest.mark.parametrize("conf,messages,parts,bound_mib", MANY_PEERS, ids=["150 parts", "20 messages"])
def test_many_peers_cannot_fill_the_memory_of_a_bound_socket(tmp_path, conf, messages, parts, bound_mib):
    """Twelve peers at once send parts of 1.5 MB to a reply socket whose
    script does not read yet: each one message of 150 parts (2.7 GB in all),
    or 20 messages of one part, more than the socket may hold across its
    peers. The peer holding most is cut off, with one line, each time the
    sum passes it: the program grows by a bounded amount, and once the
    flood is gone a request of the same size arrives whole."""
    port = free_port()
    program = program_with_conf(str(tmp_path), conf)
    write_file(str(tmp_path), "boot.js", """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("bound");
        while (IO.getfsize("go") <= 0) sleep(20);
        for (;;) {
            var m = s.receiveString(true);
            s.sendString(m.length + " " + m.charAt(0) + m.charAt(m.length - 1));
            if (m.charAt(0) == "L") break;
        }
        print("answered");
        """ % port)
    proc = subprocess.Popen([program, "-f", "boot.js"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    ctx = zmq.Context()
    flood = None
    try:
        for line in proc.stdout:
            if line.endswith("> bound\n"):
                break
        base = vm_kib(proc.pid)
        part = b"x" * 1500000
        err_lines = []
        reader = threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True)
        reader.start()
        cut = "that its socket's peers sent and the script has not taken (zmq/socket_held_mib)."
        # The peers flood from a process of their own, killed to end them:
        # closing libzmq 4.3.4's sockets while the program cuts them off
        # mid-message can abort it (session_base.cpp:260).
        flood = subprocess.Popen([sys.executable, "-c", MANY_PEERS_FLOOD, str(port), str(messages), str(parts)])
        # The flood lasts until the sum passes the socket's budget and a peer
        # is cut (a few seconds on loopback, longer under a sanitizer); the
        # memory may not pass the bound meanwhile.
        assert wait_until(lambda: any(cut in l for l in err_lines)
                          or vm_kib(proc.pid, "VmHWM") - base > 2 * memory_bound_mib(bound_mib, 5) * 1024,
                          time_bound_ms(30000) / 1000), "no peer cut off"
        flood.kill()
        flood.wait()
        grown_mib = peak_growth_mib(proc.pid, base, 0, 0)
        assert grown_mib < memory_bound_mib(bound_mib, 5), "the flood grew the program by %d MiB" % grown_mib

        write_file(str(tmp_path), "go", "1")
        # Until the script has taken what the gone peers left, a new peer
        # may be the one cut: it asks again, as a client of a busy server does.
        answer = None
        deadline = time.monotonic() + time_bound_ms(60000) / 1000
        while answer is None and time.monotonic() < deadline:
            req = ctx.socket(zmq.REQ)
            req.setsockopt(zmq.LINGER, 0)
            req.setsockopt(zmq.RCVTIMEO, time_bound_ms(5000))
            req.connect("tcp://127.0.0.1:%d" % port)
            req.send(b"L" + b"y" * (len(part) - 2) + b"z")
            try:
                answer = req.recv()
            except zmq.Again:
                pass
            req.close()
        assert answer == b"%d Lz" % len(part)
        proc.wait(timeout=time_bound_ms(30000) / 1000)
        reader.join(10)
        out, err = proc.stdout.read(), "".join(err_lines)
        assert proc.returncode == 0, err
        assert "answered" in out, out
        assert cut in err, err
    finally:
        if flood is not None and flood.poll() is None:
            flood.kill()
            flood.wait()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


def test_where_reads_are_not_counted_one_line_says_so():
    """A processor whose build cannot count libzmq's reads says so once, on
    the first socket, and its sockets work as ever; the others say nothing."""
    r = run("""
        var a = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        var b = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        out([a.sendString("x"), typeof b]);
        """ % (free_port(), free_port()))
    assert values(r) == [[True, "object"]], r.out + r.err
    said = [l for l in r.err.splitlines() if "bounded by libzmq's own limits only" in l]
    if COUNTED:
        assert said == [], r.err
    else:
        assert len(said) == 1 and "cannot be counted" in said[0], r.err


@counted
def test_where_the_count_fails_its_check_one_line_says_so():
    """Under a libzmq whose threads are not named as the count expects (a
    preloaded double keeps their names), the count's check on a loopback
    pair of its own finds nothing counted: the first socket says so in one
    line, with what failed, and every socket works as ever, bounded by
    libzmq's own limits."""
    port = free_port()
    r = run("""
        var rep = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        var req = new ZmqSocket("ZMQ_REQ", "tcp://127.0.0.1:%d");
        out([req.sendString("ping"), rep.receiveString(true), rep.sendString("pong"), req.receiveString(true)]);
        """ % (port, port), env=preload_env(os.environ["TAVEX_ZMQ_UNNAMED"]))
    assert values(r) == [[True, "ping", True, "pong"]], r.out + r.err
    said = [l for l in r.err.splitlines() if "bounded by libzmq's own limits only" in l]
    assert len(said) == 1, r.err
    assert said[0].startswith("ZMQ : what libzmq %d.%d.%d reads cannot be counted (counted 0 bytes of a message "
                              "that holds " % zmq.zmq_version_info()), said[0]


def test_a_publisher_feeds_every_subscriber():
    """Twelve subscribers of one publisher all hear it: a bound socket takes
    any number of peers, and subscribers send next to nothing."""
    port, ctl_port = free_port(), free_port()
    r, heard = with_peer(subscribers(port, ctl_port, 12), """
        var pub = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        var ctl = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        var t0 = Date.now();
        while (ctl.receiveString() == "" && Date.now() - t0 < 30000) { pub.sendString("hello"); sleep(10); }
        ctl.sendString("ok");
        out([pub.sendString("one"), pub.sendString("two"), pub.sendString("end")]);
        """ % (port, ctl_port))
    assert values(r) == [[True, True, True]], r.out + r.err
    assert heard == [[b"one", b"two"]] * 12
    assert "cut off" not in r.err, r.err


def test_idle_peers_leave_a_request_answered():
    """Eight peers connected to a reply socket and saying nothing leave room
    for a ninth, whose three requests are answered."""
    port = free_port()

    def peers(p):
        idle = []
        for _ in range(8):
            d = p.sock(zmq.DEALER)
            mon = d.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
            mon.setsockopt(zmq.RCVTIMEO, 20000)
            d.connect("tcp://127.0.0.1:%d" % port)
            idle.append((d, mon))
        for _, mon in idle:
            recv_monitor_message(mon)  # connected and greeted
        req = p.sock(zmq.REQ)
        req.connect("tcp://127.0.0.1:%d" % port)
        answers = []
        for i in range(3):
            req.send(b"q%d" % i)
            answers.append(req.recv())
        for d, _ in idle:
            d.disable_monitor()
        return answers

    r, answers = with_peer(peers, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        var t0 = Date.now(), n = 0;
        while (n < 3 && Date.now() - t0 < 30000) {
            var m = s.receiveString();
            if (m == "") { sleep(5); continue; }
            s.sendString("a:" + m);
            n++;
        }
        out(n);
        """ % port)
    assert values(r) == [3], r.out + r.err
    assert answers == [b"a:q0", b"a:q1", b"a:q2"]


@counted
@pytest.mark.parametrize("transport,parts", [("tcp", 100), ("ipc", 100), ("tcp", 0)],
                         ids=["tcp", "ipc", "empty parts"])
def test_a_message_of_many_parts_cannot_fill_the_memory_of_a_bound_socket(tmp_path, transport, parts):
    """libzmq keeps every part of a message until its last one has come: a
    peer sends one message of 100 parts of 1.5 MB to a reply socket whose
    script does not read yet, over tcp and over ipc (where the kernel keeps
    no byte count), or of two million empty parts (2 bytes each on the wire,
    64 held by libzmq). Past what the socket may hold for a peer
    ((2 queued + 3) x 2 MiB) the peer is cut off, with one line, and the
    program grows by a few MB instead of 150 (128 for the empty parts). A
    peer whose 60 messages of 1.5 MB (90 MB in all) the script takes as they
    come is never cut off, and every one arrives whole."""
    ep = "tcp://127.0.0.1:%d" % free_port() if transport == "tcp" else "ipc://" + str(tmp_path / "rep")
    program = program_with_conf(str(tmp_path), "[zmq]\nmax_message_mib = 2\npeer_queue_mib = 4\n")
    write_file(str(tmp_path), "boot.js", """
        var s = new ZmqSocket("ZMQ_REP", "%s");
        print("bound");
        while (IO.getfsize("go") <= 0) sleep(20);
        var n = 0;
        for (;;) {
            var m = s.receiveString(true);
            s.sendString(m.length + " " + m.charAt(0) + m.charAt(m.length - 1));
            if (m == "E") break;
            if (m.charAt(0) == "L") n++;
        }
        print("whole " + n);
        """ % ep)
    proc = subprocess.Popen([program, "-f", "boot.js"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    ctx = zmq.Context()
    try:
        for line in proc.stdout:
            if line.endswith("> bound\n"):
                break
        base = vm_kib(proc.pid)
        flood = ctx.socket(zmq.DEALER)
        flood.setsockopt(zmq.LINGER, 0)
        flood.setsockopt(zmq.SNDHWM, 0)
        flood.setsockopt(zmq.RECONNECT_IVL, 60000)  # once cut off, it stays away
        flood.connect(ep)
        part = b"x" * 1500000
        flood.send_multipart([b""] + ([part] * parts if parts else [b""] * 2000000), copy=False)
        grown_mib = peak_growth_mib(proc.pid, base, 5, 200)
        flood.close()
        assert grown_mib < memory_bound_mib(64), "the message grew the program by %d MiB" % grown_mib

        write_file(str(tmp_path), "go", "1")
        peer = ctx.socket(zmq.DEALER)
        peer.setsockopt(zmq.LINGER, 0)
        peer.setsockopt(zmq.RCVTIMEO, 20000)
        peer.connect(ep)
        legit = b"L" + b"y" * (len(part) - 2) + b"z"
        for _ in range(60):
            peer.send_multipart([b"", legit], copy=False)
        peer.send_multipart([b"", b"E"])
        replies = [peer.recv_multipart()[-1] for _ in range(61)]
        assert replies == [b"%d Lz" % len(legit)] * 60 + [b"1 EE"]
        peer.close()
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        assert "whole 60" in out, out + err
        assert err.count("cut off") == 1, err
        assert "that the script has not taken (zmq/peer_queue_mib, zmq/max_message_mib)." in err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


def start_program(tmp_path, conf, script, env=None, prefix=()):
    """tavex with conf (and env beside the environment, behind the command
    prefix) running boot.js, once it printed "ready"."""
    program = program_with_conf(str(tmp_path), conf)
    write_file(str(tmp_path), "boot.js", PRELUDE + script)
    proc = subprocess.Popen(list(prefix) + emulated([program, "-f", "boot.js"]), cwd=str(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **(env or {})))
    for line in proc.stdout:
        if line.endswith("> ready\n"):
            break
    return proc


SMALL_ZMQ = "[zmq]\nmax_message_mib = 2\npeer_queue_mib = 4\n"
PART = b"x" * 1500000
LEGIT = b"L" + b"y" * (len(PART) - 2) + b"z"


# A subscriber that counts the 1.5 MB messages it takes whole, until "E";
# after `wait`, where a test holds it back.
WHOLE_MESSAGES = """
    var s = new ZmqSocket("ZMQ_SUB", "tcp://127.0.0.1:%(port)d");
    print("ready");
    %(wait)s
    var n = 0;
    for (;;) {
        var m = s.receiveString(true);
        if (m == "E") break;
        if (m.length == 1500000 && m.charAt(0) == "L" && m.charAt(m.length - 1) == "z") n++;
    }
    print("whole " + n);
    """


@counted
def test_a_message_of_many_parts_cannot_fill_the_memory_of_a_subscriber(tmp_path):
    """A subscriber's publisher sends one message of 100 parts of 1.5 MB: past
    what the socket may hold ((2 queued + 3) x 2 MiB) the publisher is cut
    off with one line, the program grows by a few MB instead of 150, and the
    subscriber connects again by itself and takes 60 messages of the same
    size whole as they come."""
    port = free_port()
    proc = start_program(tmp_path, SMALL_ZMQ, WHOLE_MESSAGES % {"port": port, "wait": ""})
    ctx = zmq.Context()
    try:
        pub = ctx.socket(zmq.XPUB)  # a publisher that hears each subscription
        pub.setsockopt(zmq.LINGER, 0)
        pub.setsockopt(zmq.RCVTIMEO, 20000)
        pub.setsockopt(zmq.SNDHWM, 0)
        pub.setsockopt(zmq.XPUB_VERBOSE, 1)  # the subscription again after a reconnect
        pub.bind("tcp://127.0.0.1:%d" % port)
        assert pub.recv() == b"\x01"
        base = vm_kib(proc.pid)
        pub.send_multipart([PART] * 100, copy=False)
        grown_mib = peak_growth_mib(proc.pid, base, 5, 200)
        assert grown_mib < memory_bound_mib(24), "the message grew the program by %d MiB" % grown_mib
        assert pub.recv() == b"\x01"  # back
        for _ in range(60):
            pub.send(LEGIT, copy=False)
        pub.send(b"E")
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert "whole 60" in out, out + err
        assert err.count("cut off") == 1, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


@counted
def test_a_subscriber_away_holds_its_publisher_back_by_bytes(tmp_path):
    """A publisher sends 200 messages of 1.5 MB (300 MB) to a subscriber whose
    script is not receiving: the program grows by what its queue's bytes
    hold (2 x 2 MiB) and a few MB, its publisher is held back, not cut off,
    and the script then takes all 200 whole."""
    port = free_port()
    proc = start_program(tmp_path, SMALL_ZMQ, WHOLE_MESSAGES % {"port": port, "wait": 'while (IO.getfsize("go") <= 0) sleep(20);'})
    ctx = zmq.Context()
    try:
        pub = ctx.socket(zmq.XPUB)
        pub.setsockopt(zmq.LINGER, 0)
        pub.setsockopt(zmq.RCVTIMEO, 20000)
        pub.setsockopt(zmq.SNDHWM, 0)
        pub.bind("tcp://127.0.0.1:%d" % port)
        assert pub.recv() == b"\x01"
        base = vm_kib(proc.pid)
        for _ in range(200):
            pub.send(LEGIT, copy=False)
        pub.send(b"E")
        grown_mib = peak_growth_mib(proc.pid, base, 3, 200)
        assert grown_mib < memory_bound_mib(24), "the messages grew the program by %d MiB" % grown_mib
        write_file(str(tmp_path), "go", "1")
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert "whole 200" in out, out + err
        assert "cut off" not in err, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


@counted
def test_an_answer_of_many_parts_cannot_fill_the_memory_of_a_request_socket(tmp_path):
    """A request socket's peer answers with one message of 100 parts of
    1.5 MB: the peer is cut off with one line, the program grows by a few MB,
    the script's wait for that answer ends with none, and the socket, back
    by itself, has 60 requests answered with messages of 1.5 MB, whole."""
    port = free_port()
    proc = start_program(tmp_path, SMALL_ZMQ, """
        var s = new ZmqSocket("ZMQ_REQ", "tcp://127.0.0.1:%d");
        print("ready");
        // Said at the end: what follows "ready" at once may be read with it.
        var said = [s.sendString("first"), s.receiveString(true)];
        var n = 0;
        for (var i = 0; i < 60; i++) {
            s.sendString("ask");
            var m = s.receiveString(true);
            if (m.length == 1500000 && m.charAt(0) == "L" && m.charAt(m.length - 1) == "z") n++;
        }
        said.push(s.sendString("bye"), s.receiveString(true), n);
        out(said);
        """ % port)
    ctx = zmq.Context()
    try:
        router = ctx.socket(zmq.ROUTER)
        router.setsockopt(zmq.LINGER, 0)
        router.setsockopt(zmq.RCVTIMEO, 20000)
        router.bind("tcp://127.0.0.1:%d" % port)
        who, _, asked = router.recv_multipart()
        assert asked == b"first"
        base = vm_kib(proc.pid)
        router.send_multipart([who, b""] + [PART] * 100, copy=False)
        grown_mib = peak_growth_mib(proc.pid, base, 5, 200)
        assert grown_mib < memory_bound_mib(24), "the answer grew the program by %d MiB" % grown_mib
        while True:
            who, _, asked = router.recv_multipart()
            router.send_multipart([who, b"", LEGIT if asked == b"ask" else b"done"], copy=False)
            if asked == b"bye":
                break
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        said = [json.loads(l[len("(boot:0)> "):]) for l in out.splitlines() if l.startswith("(boot:0)> ")]
        assert said == [[True, "", True, "done", 60]], out + err
        assert err.count("cut off") == 1, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


# ZeroMQ peers of the older protocols that libzmq still speaks, by hand: ZMTP
# 1.0 without a greeting (its first frame is the identity), ZMTP 1.0 and 2.0
# after a greeting of 12 bytes (0xFF, 8 bytes, 0x7F, the revision and the
# socket type) and an identity frame. ZMTP 1.0 frames: a length counting the
# flags byte (1 byte below 255, else 0xFF and 8), flags (1: more), body;
# ZMTP 2.0 frames: flags (1: more, 2: long), a 1- or 8-byte size, body.
OLD_PROTOCOLS = ["1.0 bare", "1.0", "2.0"]


class OldPeer:
    """One connection speaking an older ZMTP over a plain socket: to a
    bound socket, or accepted from a connecting one."""

    def __init__(self, version, sock, socket_type):
        self.version = version
        self.sock = sock
        self.sock.settimeout(20)
        self.pending = b""
        if version == "1.0 bare":
            greeting = b""
        else:
            greeting = b"\xff" + b"\0" * 8 + b"\x7f" + bytes([0 if version == "1.0" else 1, socket_type])
        self.sock.sendall(greeting + self.frame(b"", False))  # an empty identity
        # What libzmq answers with: ZMTP 1.0 without a greeting gets its
        # first 10 bytes as the header of an empty identity frame.
        self.skip = 10 if version == "1.0 bare" else 12
        self.identity = True

    def frame(self, body, more):
        if self.version == "2.0":
            if len(body) > 255:
                return bytes([3 if more else 2]) + struct.pack(">Q", len(body)) + body
            return bytes([1 if more else 0, len(body)]) + body
        n = len(body) + 1
        head = bytes([n]) if n < 255 else b"\xff" + struct.pack(">Q", n)
        return head + bytes([1 if more else 0]) + body

    def send(self, parts):
        self.sock.sendall(b"".join(self.frame(p, i + 1 < len(parts)) for i, p in enumerate(parts)))

    def _take(self, n):
        while len(self.pending) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("closed")
            self.pending += got
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def _read_frame(self):
        if self.version == "2.0":
            flags = self._take(1)[0]
            size = struct.unpack(">Q", self._take(8))[0] if flags & 2 else self._take(1)[0]
        else:
            size = self._take(1)[0]
            if size == 255:
                size = struct.unpack(">Q", self._take(8))[0]
            flags = self._take(1)[0]
            size -= 1
        return self._take(size), bool(flags & 1)

    def recv(self):
        """The next message's parts."""
        if self.skip:
            self._take(self.skip)
            self.skip = 0
            if self.version == "1.0 bare":
                self.identity = False  # those 10 bytes were the whole identity frame
        if self.identity:
            self._read_frame()
            self.identity = False
        parts, more = [], True
        while more:
            body, more = self._read_frame()
            parts.append(body)
        return parts


def flood_old(peer, parts):
    """One message of parts empty parts; the send may fail part way once the
    peer is cut off."""
    chunk = peer.frame(b"", True) * 100000
    try:
        for _ in range(parts // 100000):
            peer.sock.sendall(chunk)
    except OSError:
        pass


def stderr_reader(proc):
    lines = []
    threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True).start()
    return lines


@counted
@pytest.mark.parametrize("version", OLD_PROTOCOLS)
def test_a_peer_of_an_older_protocol_cannot_fill_the_memory_of_a_bound_socket(tmp_path, version):
    """A peer greeting as ZMTP 1.0 or 2.0 sends a reply socket whose script
    reads all the time one message of two million empty parts (2 bytes each
    on the wire, 64 held by libzmq): past what the socket may hold for a peer
    ((2 queued + 3) x 2 MiB) it is cut off with one line, as in ZMTP 3, the
    program grows by a few MB instead of 128, and a request of python3-zmq
    is answered three times afterwards."""
    port = free_port()
    proc = start_program(tmp_path, SMALL_ZMQ, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        var n = 0;
        for (;;) {
            var m = s.receiveString(true);
            s.sendString("a:" + m);
            if (m == "E") break;
            n++;
        }
        print("answered " + n);
        """ % port)
    ctx = zmq.Context()
    try:
        err = stderr_reader(proc)
        base = vm_kib(proc.pid)
        peer = OldPeer(version, socket.create_connection(("127.0.0.1", port)), 3)
        flood_old(peer, 2000000)
        cut = "that the script has not taken (zmq/peer_queue_mib, zmq/max_message_mib)."
        assert wait_until(lambda: any(cut in l for l in err), time_bound_ms(30000) / 1000), "".join(err)
        peer.sock.close()
        grown_mib = peak_growth_mib(proc.pid, base, 0, 0)
        assert grown_mib < memory_bound_mib(24), "the message grew the program by %d MiB" % grown_mib

        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.setsockopt(zmq.RCVTIMEO, 20000)
        req.connect("tcp://127.0.0.1:%d" % port)
        answers = []
        for q in (b"q0", b"q1", b"q2", b"E"):
            req.send(q)
            answers.append(req.recv())
        assert answers == [b"a:q0", b"a:q1", b"a:q2", b"a:E"]
        out, _ = proc.communicate(timeout=30)
        assert proc.returncode == 0, "".join(err)
        assert "answered 3" in out, out
        assert "".join(err).count("cut off") == 1, "".join(err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        ctx.destroy(linger=0)


@counted
@pytest.mark.parametrize("version", OLD_PROTOCOLS)
def test_a_publisher_of_an_older_protocol_cannot_fill_the_memory_of_a_subscriber(tmp_path, version):
    """A subscriber connects to a publisher that greets as ZMTP 1.0 or 2.0
    and sends one message of two million empty parts: it is cut off with one
    line, the program grows by a few MB, and the subscriber, back by itself,
    hears what the publisher says next."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    listener.settimeout(30)
    port = listener.getsockname()[1]
    proc = start_program(tmp_path, SMALL_ZMQ, """
        var s = new ZmqSocket("ZMQ_SUB", "tcp://127.0.0.1:%d");
        print("ready");
        while (s.receiveString(true) != "after") {}
        print("heard");
        """ % port)
    try:
        err = stderr_reader(proc)
        base = vm_kib(proc.pid)
        conn, _ = listener.accept()
        pub = OldPeer(version, conn, 1)
        flood_old(pub, 2000000)
        assert wait_until(lambda: any("cut off" in l for l in err), time_bound_ms(30000) / 1000), "".join(err)
        grown_mib = peak_growth_mib(proc.pid, base, 0, 0)
        assert grown_mib < memory_bound_mib(24), "the message grew the program by %d MiB" % grown_mib
        conn.close()
        again, _ = listener.accept()
        OldPeer(version, again, 1).send([b"after"])
        out, _ = proc.communicate(timeout=30)
        again.close()
        assert proc.returncode == 0, "".join(err)
        assert "heard" in out, out + "".join(err)
        assert "".join(err).count("cut off") == 1, "".join(err)
    finally:
        listener.close()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@counted
@pytest.mark.parametrize("version", OLD_PROTOCOLS)
def test_a_peer_of_an_older_protocol_whose_requests_are_taken_stays(tmp_path, version):
    """A peer greeting as ZMTP 1.0 or 2.0 asks 1,500 requests of 100 kB
    (150 MB, past the 80 MiB a peer may hold) one after the other, and the
    script answers each: what the script took counts no more, so every one
    is answered and nobody is cut off."""
    port = free_port()
    proc = start_program(tmp_path, "", """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        var n = 0;
        for (;;) {
            var m = s.receiveString(true);
            s.sendString(m.length + " " + m.charAt(0));
            if (m == "E") break;
            n++;
        }
        print("answered " + n);
        """ % port)
    try:
        err = stderr_reader(proc)
        peer = OldPeer(version, socket.create_connection(("127.0.0.1", port)), 3)
        answers = 0
        for _ in range(1500):
            peer.send([b"", b"r" * 100000])
            if peer.recv() != [b"", b"100000 r"]:
                break
            answers += 1
        peer.send([b"", b"E"])
        assert peer.recv() == [b"", b"1 E"]
        out, _ = proc.communicate(timeout=30)
        peer.sock.close()
        assert answers == 1500, "".join(err)
        assert "answered 1500" in out, out
        assert "cut off" not in "".join(err), "".join(err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@counted
def test_parts_read_one_at_a_time_cannot_fill_the_memory_of_a_bound_socket(tmp_path):
    """libzmq keeps a part of 33 bytes or more that came whole in one read
    inside that read's buffer (8 KiB, 18 KiB with its counts) until the part
    is freed: a peer that sends a reply socket one message of 34-byte parts
    one at a time, so that each comes in a read of its own, makes libzmq
    hold a buffer for each. The count charges it: past what the socket may
    hold for a peer ((2 queued + 3) x 2 MiB) the peer is cut off with one
    line and the program grows by a few MB (it grew by 450 MiB when each
    part counted 162 bytes)."""
    port = free_port()
    proc = start_program(tmp_path, SMALL_ZMQ, """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        while (IO.getfsize("go") <= 0) sleep(20);
        """ % port)
    try:
        err = stderr_reader(proc)
        base = vm_kib(proc.pid)
        peer = socket.create_connection(("127.0.0.1", port))
        peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        peer.settimeout(20)
        greeting = bytearray(64)
        greeting[0], greeting[9], greeting[10] = 0xFF, 0x7F, 3
        greeting[12:16] = b"NULL"
        ready = b"\x05READY\x0bSocket-Type\0\0\0\x06DEALER"
        peer.sendall(bytes(greeting) + bytes([4, len(ready)]) + ready)
        got = b""
        while len(got) < 64 + 2 or len(got) < 64 + 2 + got[65]:  # its greeting and READY
            got += peer.recv(4096)
        peer.sendall(b"\x01\x00")  # the empty delimiter
        frame = b"\x01\x22" + b"p" * 34
        try:
            for _ in range(100000):
                peer.send(frame)
                pause = time.perf_counter() + 0.00005  # each part in a read of its own, mostly
                while time.perf_counter() < pause:
                    pass
        except OSError:
            pass
        cut = "that the script has not taken (zmq/peer_queue_mib, zmq/max_message_mib)."
        assert wait_until(lambda: any(cut in l for l in err), time_bound_ms(30000) / 1000), "".join(err)
        peer.close()
        grown_mib = peak_growth_mib(proc.pid, base, 0, 0)
        assert grown_mib < memory_bound_mib(24), "the parts grew the program by %d MiB" % grown_mib
        write_file(str(tmp_path), "go", "1")
        proc.communicate(timeout=30)
        assert proc.returncode == 0, "".join(err)
        assert "".join(err).count("cut off") == 1, "".join(err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# For the processes of raw peers: the greeting and READY of a ZMTP 3 peer
# (a REQ), and the wait for the other side's.
ZMTP3_PEER = r"""
import select, socket, struct, sys, time
G = bytearray(64)
G[0], G[9], G[10], G[12:16] = 0xFF, 0x7F, 3, b"NULL"
READY = b"\x05READY\x0bSocket-Type\0\0\0\x03REQ"
HANDSHAKE = bytes(G) + bytes([4, len(READY)]) + READY
def await_handshake(s):
    got = b""
    while len(got) < 66 or len(got) < 66 + got[65]:
        more = s.recv(4096)
        if not more:
            raise EOFError("closed")
        got += more
"""

def request(ctx, endpoint, text, timeout_ms=20000):
    """The answer to one request of a REQ socket of its own."""
    req = ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, timeout_ms)
    req.connect(endpoint)
    try:
        req.send(text)
        return req.recv()
    finally:
        req.close()


def end(*procs):
    """Kills those of the processes still running."""
    for proc in procs:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()


# Peers that each send the head of a frame declaring 15 MiB and all of its
# body but the last byte, then stay: a command after the handshake (ZMTP 3)
# or the identity (ZMTP 2.0 and 1.0). Prints how many were cut off (their
# connection reset or closed) within the wait, then waits to be killed.
UNFINISHED_FLOOD = ZMTP3_PEER + r"""
port, count, kind, wait = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
SIZE = 15 << 20
def long_head(flags, size):
    return bytes([flags | 2]) + struct.pack(">Q", size)
peers, cut = [], 0
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    if kind == "command":
        s.sendall(HANDSHAKE)
        await_handshake(s)
        head, body = long_head(4, SIZE) + b"\x04PING", SIZE - 1 - 5
    elif kind == "identity 2.0":
        head, body = b"\xff" + b"\0" * 8 + b"\x7f\x01\x03" + long_head(0, SIZE), SIZE - 1
    else:  # ZMTP 1.0: the length counts the flags byte
        head, body = b"\xff" + b"\0" * 8 + b"\x7f\x00\x03" + b"\xff" + struct.pack(">Q", SIZE + 1) + b"\0", SIZE - 1
    try:
        s.sendall(head + b"x" * body)
        peers.append(s)
    except OSError:
        cut += 1
end = time.monotonic() + wait
while peers and time.monotonic() < end:
    for s in select.select(peers, [], [], 0.1)[0]:
        try:
            gone = s.recv(65536) == b""
        except OSError:
            gone = True
        if gone:
            peers.remove(s)
            cut += 1
print("cut", cut, flush=True)
time.sleep(600)
"""

UNFINISHED = ["command", "identity 2.0", "identity 1.0"]


@counted
@pytest.mark.parametrize("kind", UNFINISHED)
def test_frames_never_finished_cannot_fill_the_memory_of_a_bound_socket(tmp_path, kind):
    """Twenty peers each send a reply socket the head of a frame declaring
    15 MiB and all of its body but the last byte, and stay: a command after
    the handshake of ZMTP 3, or the identity of ZMTP 2.0 or 1.0, frames no
    ZeroMQ peer sends that large (they made the program hold 300 MB, and
    nobody was cut). Each is cut off with a line naming the frame, the
    program grows by a few MB, and a request is answered afterwards."""
    port = free_port()
    proc = start_program(tmp_path, "", """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        var m = s.receiveString(true);
        s.sendString("a:" + m);
        """ % port)
    flood = None
    ctx = zmq.Context()
    try:
        err = stderr_reader(proc)
        base = vm_kib(proc.pid)
        flood = subprocess.Popen([sys.executable, "-c", UNFINISHED_FLOOD, str(port), "20", kind,
                                  str(time_bound_ms(10000) / 1000)], stdout=subprocess.PIPE, text=True)
        said = flood.stdout.readline()
        grown_mib = peak_growth_mib(proc.pid, base, 0, 0)
        assert said == "cut 20\n", said + "".join(err)
        assert grown_mib < memory_bound_mib(24), "the frames grew the program by %d MiB" % grown_mib
        frame = "an identity" if kind.startswith("identity") else "a command"
        line = "cut off : %s of 15728640 bytes, larger than any a ZeroMQ peer sends" % frame
        assert any(line in l for l in err), "".join(err)
        assert request(ctx, "tcp://127.0.0.1:%d" % port, b"q") == b"a:q"
        proc.communicate(timeout=30)
        assert proc.returncode == 0, "".join(err)
    finally:
        end(flood, proc)
        ctx.destroy(linger=0)


def network_namespace():
    """The command prefix that runs a program in a network namespace of its
    own, whose loopback is down; skips the test, with the reason, where this
    machine cannot make one."""
    prefix = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    probe = "import socket; socket.create_connection(('127.0.0.1', 9))"
    try:
        r = subprocess.run(prefix + [sys.executable, "-c", probe], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip("no network namespace here: %s" % e)
    if "Network is unreachable" not in r.stderr:
        pytest.skip("no network namespace with its loopback down here (%s): %s"
                    % (" ".join(prefix), (r.stderr.strip() or "loopback answers")[-200:]))
    return prefix


@counted
def test_the_count_holds_without_a_network(tmp_path):
    """In a network namespace whose loopback is down, the count proves
    itself all the same (it needs no network), and a ZMTP 2.0 peer over ipc
    sending one message of two million empty parts is cut off with one line,
    the program growing by a few MB (with the check on loopback, nothing was
    counted there and such a message of 20 million parts grew it by
    1.27 GB)."""
    prefix = network_namespace()
    path = str(tmp_path / "rep")
    proc = start_program(tmp_path, SMALL_ZMQ, """
        var s = new ZmqSocket("ZMQ_REP", "ipc://%s");
        print("ready");
        var m = s.receiveString(true);
        s.sendString("a:" + m);
        """ % path, prefix=prefix)
    ctx = zmq.Context()
    try:
        err = stderr_reader(proc)
        base = vm_kib(proc.pid)
        conn = socket.socket(socket.AF_UNIX)
        conn.connect(path)
        peer = OldPeer("2.0", conn, 3)
        flood_old(peer, 2000000)
        cut = "that the script has not taken (zmq/peer_queue_mib, zmq/max_message_mib)."
        assert wait_until(lambda: any(cut in l for l in err), time_bound_ms(30000) / 1000), "".join(err)
        conn.close()
        grown_mib = peak_growth_mib(proc.pid, base, 0, 0)
        assert grown_mib < memory_bound_mib(24), "the message grew the program by %d MiB" % grown_mib
        assert request(ctx, "ipc://" + path, b"q") == b"a:q"
        proc.communicate(timeout=30)
        assert proc.returncode == 0, "".join(err)
        assert "cannot be counted" not in "".join(err), "".join(err)
    finally:
        end(proc)
        ctx.destroy(linger=0)


@counted
def test_a_check_that_holds_later_says_so(tmp_path):
    """Where the count's check cannot be made (its folder's parent is
    missing), the first socket says so in one line; once the folder is
    there, a later socket's check holds and one line says that sockets are
    counted from then on, so the first line does not stand uncorrected."""
    missing = tmp_path / "missing"
    proc = start_program(tmp_path, "", """
        var a = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        print("ready");
        while (IO.getfsize("go") <= 0) sleep(20);
        var b = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        var c = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%d");
        out([a.sendString("x"), b.sendString("y"), c.sendString("z")]);
        """ % (free_port(), free_port(), free_port()), env={"TMPDIR": str(missing)})
    try:
        missing.mkdir()
        write_file(str(tmp_path), "go", "1")
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        assert "[true,true,true]" in out, out + err
        said = [l for l in err.splitlines() if l.startswith("ZMQ : ")]
        version = "%d.%d.%d" % zmq.zmq_version_info()
        assert said == [
            "ZMQ : what libzmq %s reads cannot be counted (no private folder for its pair in %s: No such file or "
            "directory): peers are bounded by libzmq's own limits only (zmq/max_message_mib, zmq/receive_hwm)."
            % (version, missing),
            "ZMQ : what libzmq %s reads is counted from now on (its check holds): sockets made before stay bounded "
            "by libzmq's own limits only." % version], err
        assert os.listdir(str(missing)) == []  # the check's folder is gone
    finally:
        end(proc)


# Peers that break the protocol and leave: libzmq drops what they sent, and
# so must the count, or enough of them lock the socket for good.
PROTOCOL_BREAKERS = ZMTP3_PEER + r"""
port, count = int(sys.argv[1]), int(sys.argv[2])
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    if i % 2:
        # A request before the reply socket's own handshake is done: libzmq
        # drops the connection.
        s.sendall(HANDSHAKE + b"\x01\x00\x00\x05early")
    else:
        # A request without its empty delimiter: the reply socket drops it.
        # While the socket holds all it may, it cuts newcomers off.
        try:
            s.sendall(HANDSHAKE)
            await_handshake(s)
            s.sendall(b"\x00\x04bare")
        except (OSError, EOFError):
            pass
    time.sleep(0.01)
    s.close()
print("done", flush=True)
"""


@counted
def test_what_libzmq_drops_counts_no_more(tmp_path):
    """Two hundred peers each leave a request libzmq drops (sent before the
    handshake was done, or without its empty delimiter) at a reply socket
    that may hold 1 MiB: the script reads all the time, so such requests count
    no more once it has found none waiting (each peer gone left 32 KiB
    counted for good, and the socket cut every peer after that). A request
    is answered five times afterwards."""
    port = free_port()
    proc = start_program(tmp_path, "[zmq]\nsocket_held_mib = 1\n", """
        var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%d");
        print("ready");
        for (;;) {
            var m = s.receiveString(true);
            s.sendString("a:" + m);
            if (m == "E") break;
        }
        """ % port)
    ctx = zmq.Context()
    try:
        err = stderr_reader(proc)
        breakers = subprocess.run([sys.executable, "-c", PROTOCOL_BREAKERS, str(port), "200"], capture_output=True,
                                  text=True, timeout=time_bound_ms(60000) / 1000)
        assert breakers.stdout == "done\n", breakers.stderr
        # A client asks again when no answer comes, as a client of a busy
        # server does.
        endpoint = "tcp://127.0.0.1:%d" % port
        answers = []
        deadline = time.monotonic() + time_bound_ms(30000) / 1000
        while len(answers) < 5 and time.monotonic() < deadline:
            try:
                answers.append(request(ctx, endpoint, b"q%d" % len(answers), 2000))
            except zmq.Again:
                pass
        assert answers == [b"a:q0", b"a:q1", b"a:q2", b"a:q3", b"a:q4"], "".join(err)
        assert request(ctx, endpoint, b"E") == b"a:E"
        proc.communicate(timeout=30)
        assert proc.returncode == 0, "".join(err)
    finally:
        end(proc)
        ctx.destroy(linger=0)
