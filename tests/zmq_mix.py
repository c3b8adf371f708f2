"""A seeded harness for ZmqSocket: from a seed it makes a mix of peers for
one socket of a script (a publisher's subscribers with many, shared and
prefix-sharing topics; a subscriber's publisher with large messages, parts
over the cap and a close at the end; a reply socket's REQ, DEALER and
departing peers; a request socket's answers), with hostile ones among them
(huge topics, topic floods, churn, greeters, oversized commands and parts,
floods of empty parts). The mix runs against the program and, the same
peers again, against a plain libzmq socket of the same type and options
(a twin of the script in Python), and the program's run is checked:

  rss       its peak memory grew within the bound its settings state;
  delivered every message to a live, legitimate peer arrived, or a line
            names that peer (or counts it among held-back cuts);
  said      every peer that saw itself cut off has its line (named, or
            counted);
  kept      no legitimate peer (what a user runs, and a plain libzmq socket
            serves) is cut off;
  departed  no live peer is cut off in a mix where others departed;
  ended     the script ends by itself (no receive waits for good).

Run as a program it is the twin: `zmq_mix.py twin FOLDER` plays the script
of FOLDER/mix.json with pyzmq."""
import json
import os
import random
import socket
import struct
import sys
import threading
import time

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tavexrun import free_port, memory_bound_mib, time_bound_ms, wait_until  # noqa: E402
from zmq_peers import CutLines, Host, Program, RawPeer, connect_from, frame, subscription, zsock  # noqa: E402

# The program's settings for every mix: small, so that the bounds are met
# in seconds.
CAP_MIB, QUEUE_MIB, SOCKET_MIB = 2, 4, 16
CAP = CAP_MIB << 20
# What all of a publisher's subscriptions may make libzmq's table hold
# [MiB]: the cost model's bound, or the socket's when that is smaller. A
# publisher's mix runs with a socket bound that leaves the topic table its
# default bound, which its legitimate subscribers are sized for.
TOPICS_MIB = 32


def socket_mib(role):
    return max(SOCKET_MIB, TOPICS_MIB) if role == "pub" else SOCKET_MIB


def conf(role):
    return "[zmq]\nmax_message_mib = %d\npeer_queue_mib = %d\nsocket_held_mib = %d\n" % (
        CAP_MIB, QUEUE_MIB, socket_mib(role))
# libzmq's own per connection (its buffers, pipes, session) and the
# program's copies of a message on its way to the script [MiB], and the
# heap's slack.
PEER_MIB = 0.1
SLACK_MIB = 32

ROLES = ("pub", "sub", "rep", "req")
# Once told to stop, a script that takes messages ends after this long
# without any [ms].
QUIET_MS = int(time_bound_ms(2000))
ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def word(rng, size):
    return "".join(rng.choice(ALNUM) for _ in range(size))


# ---------------------------------------------------------------------------
# The mixes


def make_mix(seed, role=None, scale=1.0):
    """The mix of a seed (for one role, else one drawn by the seed); scale
    multiplies its counts (the suite's runs are small)."""
    rng = random.Random(seed)
    role = role or rng.choice(ROLES)
    mix = {"seed": seed, "role": role}
    mix.update(MAKERS[role](rng, scale))
    return mix


def n_of(rng, lo, hi, scale):
    return max(1, int(rng.randint(lo, hi) * scale))


def pub_mix(rng, scale):
    groups = []
    # Subscribers sharing one set of topics.
    if rng.random() < 0.8:
        topics = [word(rng, rng.choice((24, 52, 64))) for _ in range(n_of(rng, 100, 900, scale))]
        groups.append({"kind": "shared", "subs": rng.randint(2, 12), "topics": topics})
    # Subscribers each with many topics of their own.
    if rng.random() < 0.7:
        for _ in range(rng.randint(1, 3)):
            groups.append({"kind": "many", "subs": 1,
                           "topics": [word(rng, rng.randint(8, 64)) for _ in range(n_of(rng, 200, 1500, scale))]})
    # Topics sharing a long prefix, as names under one path do.
    if rng.random() < 0.6:
        stem = word(rng, 40)
        groups.append({"kind": "prefix", "subs": rng.randint(1, 4),
                       "topics": [stem + word(rng, rng.randint(2, 16)) for _ in range(n_of(rng, 100, 800, scale))]})
    if not groups:
        groups.append({"kind": "many", "subs": 1, "topics": [word(rng, 16) for _ in range(50)]})
    published = []
    for g in groups:
        published += rng.sample(g["topics"], min(len(g["topics"]), 8))
    published += [word(rng, 20) for _ in range(4)]  # nobody's
    hostile = []
    if rng.random() < 0.5:
        hostile.append({"kind": "huge_topic", "size": rng.choice((1025, 2000, 60000))})
    if rng.random() < 0.5:
        hostile.append({"kind": "topic_flood", "size": rng.choice((500, 1000)), "bytes": rng.choice((2, 6)) << 20})
    if rng.random() < 0.5:
        hostile.append({"kind": "churn", "sessions": n_of(rng, 50, 250, scale), "size": rng.choice((64, 1000))})
    if rng.random() < 0.5:
        hostile.append({"kind": "greeters", "count": n_of(rng, 300, 3000, scale), "type": "SUB"})
    departing = rng.randint(0, 4) if rng.random() < 0.5 else 0
    return {"groups": groups, "published": published, "messages": n_of(rng, 1000, 4000, scale),
            "sizes": [rng.choice((8, 64, 500, 4000, 30000)) for _ in range(7)], "hostile": hostile,
            "departing": departing}


def sub_mix(rng, scale):
    count = n_of(rng, 500, 3000, scale)
    sizes = [rng.choice((16, 64, 1000, 16000, 300000, 1 << 20, CAP - 32)) for _ in range(11)]
    overcap = sorted(rng.sample(range(10, count - 10), rng.randint(1, 2))) if rng.random() < 0.5 else []
    closing = n_of(rng, 20000, 150000, scale) if rng.random() < 0.5 else 0
    return {"messages": count, "sizes": sizes, "overcap": overcap, "closing": closing}


def rep_mix(rng, scale):
    reqs = [{"requests": n_of(rng, 20, 150, scale),
             "sizes": [rng.choice((10, 100, 5000, 100000, 1000000)) for _ in range(5)]}
            for _ in range(rng.randint(1, 5))]
    dealers = [{"ahead": rng.randint(2, 40), "rounds": n_of(rng, 2, 10, scale), "size": rng.choice((10, 1000, 200000))}
               for _ in range(rng.randint(0, 3))]
    hostile = []
    if rng.random() < 0.4:
        hostile.append({"kind": "big_command", "size": rng.choice((70000, 1 << 20))})
    if rng.random() < 0.4:
        hostile.append({"kind": "overcap", "size": CAP + rng.choice((1, 4096, 1 << 20))})
    if rng.random() < 0.4:
        hostile.append({"kind": "parts", "count": rng.choice((300000, 1000000))})
    if rng.random() < 0.4:
        hostile.append({"kind": "greeters", "count": n_of(rng, 300, 3000, scale), "type": "REQ"})
    departing = {"count": n_of(rng, 500, 6000, scale), "size": rng.choice((100, 100, 10000))} \
        if rng.random() < 0.6 else None
    return {"reqs": reqs, "dealers": dealers, "away_s": rng.choice((0, 0, 1, 3)), "hostile": hostile,
            "departing": departing}


def req_mix(rng, scale):
    count = n_of(rng, 40, 200, scale)
    sizes = [rng.choice((3, 100, 20000, 500000, CAP - 32)) for _ in range(7)]
    overcap = sorted(rng.sample(range(2, count), rng.randint(1, 3))) if rng.random() < 0.5 else []
    return {"requests": count, "sizes": sizes, "overcap": overcap}


MAKERS = {"pub": pub_mix, "sub": sub_mix, "rep": rep_mix, "req": req_mix}


def describe(mix):
    """One line of what the mix holds."""
    role = mix["role"]
    if role == "pub":
        groups = ", ".join("%s %dx%d" % (g["kind"], g["subs"], len(g["topics"])) for g in mix["groups"])
        hostile = ", ".join(h["kind"] for h in mix["hostile"]) or "none"
        return "PUB script, %d messages; subscribers %s; departing %d; hostile: %s" % (
            mix["messages"], groups, mix["departing"], hostile)
    if role == "sub":
        return "SUB script, %d messages up to %d B; over the cap at %s; publisher closes after %d more" % (
            mix["messages"], max(mix["sizes"]), mix["overcap"] or "none", mix["closing"])
    if role == "rep":
        return "REP script away %d s; %d REQ, %d DEALER; departing %s; hostile: %s" % (
            mix["away_s"], len(mix["reqs"]), len(mix["dealers"]),
            "%d of %d B" % (mix["departing"]["count"], mix["departing"]["size"]) if mix["departing"] else "none",
            ", ".join(h["kind"] for h in mix["hostile"]) or "none")
    return "REQ script, %d requests, answers up to %d B; over the cap at %s" % (
        mix["requests"], max(mix["sizes"]), mix["overcap"] or "none")


# ---------------------------------------------------------------------------
# The scripts (tavex) and their twins (pyzmq): same socket, same steps.
# Both wait for the file "go" where the harness needs it, end once the file
# "stop" is there and nothing came for a while, and print one JSON result.

SCRIPTS = {
    "pub": """
var P = %(plan)s;
var s = new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:%(port)d");
print("ready");
var pads = {};
function pad(n) { if (!pads[n]) { var p = "p"; while (p.length < n) p += p; pads[n] = p.substring(0, n); } return pads[n]; }
while (IO.getfsize("go") <= 0) { s.sendString("~sync"); sleep(20); }
for (var i = 0; i < P.messages; i++) {
    s.sendString(P.published[i %% P.published.length] + "|" + i + "|" + pad(P.sizes[i %% P.sizes.length]));
    if (i %% 20 == 19) sleep(1);
}
while (IO.getfsize("stop") <= 0) { s.sendString("~end"); sleep(20); }
out({sent: P.messages});
""",
    "sub": """
var s = new ZmqSocket("ZMQ_SUB", "tcp://%(host)s:%(port)d");
print("ready");
var n = 0, sum = 0, heard = Date.now();
for (;;) {
    var m = s.receiveString();
    if (m == "") {
        if (IO.getfsize("stop") > 0 && Date.now() - heard > %(quiet)d) break;
        sleep(2); continue;
    }
    heard = Date.now();
    var bar = m.indexOf("|");
    if (m.substring(0, bar) == "d") { n++; sum += parseInt(m.substring(bar + 1), 10); }
}
out({n: n, sum: sum});
""",
    "rep": """
var s = new ZmqSocket("ZMQ_REP", "tcp://127.0.0.1:%(port)d");
print("ready");
while (IO.getfsize("go") <= 0) sleep(20);
var n = 0, heard = Date.now();
for (;;) {
    var m = s.receiveString();
    if (m == "") {
        if (IO.getfsize("stop") > 0 && Date.now() - heard > %(quiet)d) break;
        sleep(1); continue;
    }
    heard = Date.now();
    s.sendString("a:" + m.length + ":" + m.substring(0, 24));
    n++;
}
out({answered: n});
""",
    "req": """
var s = new ZmqSocket("ZMQ_REQ", "tcp://%(host)s:%(port)d");
print("ready");
var got = [];
for (var i = 0; i < %(requests)d; i++) {
    if (!s.sendString("q|" + i)) { got.push(-1); continue; }
    got.push(s.receiveString(true).length);
}
out(got);
""",
}


def twin(folder):
    """The script of folder/mix.json with a plain pyzmq socket."""
    with open(os.path.join(folder, "mix.json")) as f:
        job = json.load(f)
    mix, port, host = job["mix"], job["port"], job["host"]
    role = mix["role"]

    def exists(name):
        return os.path.exists(os.path.join(folder, name))

    def out(v):
        print("(boot:0)> " + json.dumps(v), flush=True)

    ctx = zmq.Context()
    if role == "pub":
        s = ctx.socket(zmq.PUB)
        s.setsockopt(zmq.LINGER, 1000)
        s.bind("tcp://127.0.0.1:%d" % port)
        print("(boot:0)> ready", flush=True)
        while not exists("go"):
            s.send(b"~sync")
            time.sleep(0.02)
        published = mix["published"]
        for i in range(mix["messages"]):
            s.send(("%s|%d|" % (published[i % len(published)], i)).encode() + b"p" * mix["sizes"][i % len(mix["sizes"])])
            if i % 20 == 19:
                time.sleep(0.001)
        while not exists("stop"):
            s.send(b"~end")
            time.sleep(0.02)
        out({"sent": mix["messages"]})
    elif role in ("sub", "rep"):
        s = ctx.socket(zmq.SUB if role == "sub" else zmq.REP)
        if role == "sub":
            s.setsockopt(zmq.SUBSCRIBE, b"")
            s.connect("tcp://%s:%d" % (host, port))
        else:
            s.bind("tcp://127.0.0.1:%d" % port)
        print("(boot:0)> ready", flush=True)
        while role == "rep" and not exists("go"):
            time.sleep(0.02)
        n = total = 0
        quiet = time.monotonic()
        while True:
            try:
                m = s.recv(zmq.NOBLOCK)
            except zmq.Again:
                if exists("stop") and time.monotonic() - quiet > job.get("quiet", 2000) / 1000:
                    break
                time.sleep(0.002)
                continue
            quiet = time.monotonic()
            if role == "rep":
                text = m.split(b"\0")[0].decode("latin-1")
                s.send(("a:%d:%s" % (len(text), text[:24])).encode())
                n += 1
            elif m.startswith(b"d|"):
                n += 1
                total += int(m.split(b"|")[1])
        out({"answered": n} if role == "rep" else {"n": n, "sum": total})
    else:
        s = ctx.socket(zmq.REQ)
        s.setsockopt(zmq.RCVTIMEO, 20000)
        s.setsockopt(zmq.LINGER, 0)
        s.connect("tcp://%s:%d" % (host, port))
        print("(boot:0)> ready", flush=True)
        got = []
        for i in range(mix["requests"]):
            s.send(b"q|%d" % i)
            try:
                got.append(len(s.recv().split(b"\0")[0]))
            except zmq.Again:
                got.append(0)
                s.close(linger=0)
                s = ctx.socket(zmq.REQ)
                s.setsockopt(zmq.RCVTIMEO, 20000)
                s.connect("tcp://%s:%d" % (host, port))
        out(got)
    s.close(linger=1000 if role == "pub" else 0)
    ctx.term()


# ---------------------------------------------------------------------------
# A run of one mix against one target


class Run:
    """What one run of a mix found: figures and the invariants broken."""

    def __init__(self, mix, target):
        self.mix = mix
        self.target = target
        self.figures = {}
        self.violations = []  # (invariant, what)
        self.cut_seen = {}  # address -> what it is, for peers that saw themselves cut off
        self.losses = {}  # address -> messages or answers missing, for legitimate peers
        self.legit = set()  # addresses of legitimate live peers
        self.lines = []

    def broke(self, invariant, what):
        self.violations.append((invariant, what))


class Target:
    """The program or its twin, on a port of its own, in folder."""

    def __init__(self, kind, mix, folder, port, host):
        self.kind = kind
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        role = mix["role"]
        if kind == "tavex":
            plan = {"published": mix.get("published"), "messages": mix.get("messages"), "sizes": mix.get("sizes")}
            script = SCRIPTS[role] % {"port": port, "host": host, "plan": json.dumps(plan),
                                      "requests": mix.get("requests", 0), "quiet": QUIET_MS}
            self.program = Program.tavex(folder, script, conf(role))
        else:
            with open(os.path.join(folder, "mix.json"), "w") as f:
                json.dump({"mix": mix, "port": port, "host": host, "quiet": QUIET_MS}, f)
            self.program = Program(folder, [sys.executable, os.path.abspath(__file__), "twin", folder])

    def touch(self, name):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write("1")


def seconds(ms):
    return time_bound_ms(ms) / 1000


class Subscribers(threading.Thread):
    """The legitimate pyzmq subscribers of a PUB mix, read on one thread:
    what each heard between the first "~sync" and "~end"."""

    def __init__(self, ctx, port, hosts, groups, published, departing):
        super().__init__(daemon=True)
        self.subs = []  # [socket, address, topics, heard, synced, ended, leaves_after]
        for g, host in zip(groups, hosts):
            for address in host:
                # libzmq drops the subscriptions past its send queue's
                # bound: a subscriber of thousands of topics lifts it.
                s = zsock(ctx, zmq.SUB, rcv_ms=0, RCVHWM=0, SNDHWM=0)
                for t in g["topics"]:
                    s.setsockopt(zmq.SUBSCRIBE, t.encode())
                s.setsockopt(zmq.SUBSCRIBE, b"~")  # last: once it hears "~sync", all its topics are in
                connect_from(s, address, port)
                self.subs.append([s, address, g["topics"], 0, False, False, None])
        for n in range(departing):
            s, address, topics = self.subs[n % len(self.subs)][:3] if self.subs else (None, None, [])
            d = zsock(ctx, zmq.SUB, rcv_ms=0, SNDHWM=0)
            for t in topics:
                d.setsockopt(zmq.SUBSCRIBE, t.encode())
            d.setsockopt(zmq.SUBSCRIBE, b"~")
            connect_from(d, "127.0.200.%d" % (n + 1), port)
            self.subs.append([d, None, topics, 0, False, False, 50 + 200 * n])
        self.stop = False

    def synced(self):
        return all(s[4] for s in self.subs)

    def ended(self):
        return all(s[5] or s[6] is not None for s in self.subs)

    def run(self):
        poller = zmq.Poller()
        for s in self.subs:
            poller.register(s[0], zmq.POLLIN)
        while not self.stop:
            for sock, _ in poller.poll(100):
                entry = next(e for e in self.subs if e[0] is sock)
                for _ in range(1000):
                    try:
                        m = sock.recv(zmq.NOBLOCK)
                    except zmq.Again:
                        break
                    if m == b"~sync":
                        entry[4] = True
                    elif m == b"~end":
                        entry[5] = True
                    elif entry[4] and not entry[5]:
                        entry[3] += 1
                    if entry[6] is not None and entry[3] >= entry[6]:
                        poller.unregister(sock)
                        sock.close(linger=0)
                        entry[6] = -1
                        break
                    if entry[6] == -1:
                        break


def hostile_pub(spec, port, host, run, stop):
    """One hostile or churning peer kind of a publisher, on addresses of its
    own; notes those that saw themselves cut off."""
    kind = spec["kind"]
    if kind in ("huge_topic", "topic_flood"):
        address = host.take()
        p = RawPeer(port, "SUB", address)
        if not p.handshake():
            run.cut_seen[address] = kind + " (at its greeting)"
            return
        if kind == "huge_topic":
            p.send(subscription(b"h" * spec["size"]))
        else:
            for _ in range(spec["bytes"] // spec["size"]):
                if stop.is_set() or not p.send(subscription(os.urandom(8) + b"f" * (spec["size"] - 8))):
                    break
        if p.cut(seconds(10000)):
            run.cut_seen[address] = kind
        p.close()
    elif kind == "churn":
        for _ in range(spec["sessions"]):
            if stop.is_set():
                break
            p = RawPeer(port, "SUB", host.take())
            if p.handshake():
                p.send(b"".join(subscription(os.urandom(8) + b"c" * (spec["size"] - 8)) for _ in range(10)))
            p.close()
    elif kind == "greeters":
        address = host.take()
        for _ in range(spec["count"]):
            if stop.is_set():
                break
            try:
                p = RawPeer(port, spec["type"], address)
            except OSError:
                continue
            p.handshake()
            p.close()


def run_pub(mix, target, port, hostplan, run, ctx):
    host = Host(first=10)
    groups = mix["groups"]
    addresses = [[host.take() for _ in range(g["subs"])] for g in groups]
    for a in addresses:
        run.legit.update(a)
    subs = Subscribers(ctx, port, addresses, groups, mix["published"], mix["departing"])
    subs.start()
    try:
        if not wait_until(subs.synced, seconds(30000)):
            run.broke("delivered", "subscribers not all heard the publisher within 30 s (%d of %d)"
                      % (sum(s[4] for s in subs.subs), len(subs.subs)))
        base = target.program.rss_kib()
        stop = threading.Event()
        hostile = [threading.Thread(target=hostile_pub, args=(h, port, host, run, stop), daemon=True)
                   for h in mix["hostile"]]
        for t in hostile:
            t.start()
        target.touch("go")
        # A publisher of some thousand messages ends within seconds; its
        # hostile peers are bounded by their counts.
        wait_until(subs.ended, seconds(60000))
        stop.set()
        for t in hostile:
            t.join(seconds(30000))
        run.figures["rss_peak_growth_mib"] = (target.program.rss_kib("VmHWM") - base) / 1024
        # What each legitimate subscriber should have heard.
        matches = {}
        for e in subs.subs:
            if e[1] is None:
                continue
            want = 0
            for i in range(mix["messages"]):
                t = mix["published"][i % len(mix["published"])]
                key = (id(e[2]), t)
                if key not in matches:
                    matches[key] = any(t.startswith(x) for x in e[2])
                want += matches[key]
            if e[3] != want:
                run.losses[e[1]] = want - e[3]
        run.figures["peers"] = len(subs.subs) + sum(h.get("sessions", h.get("count", 1)) for h in mix["hostile"])
        run.figures["legit_heard"] = sum(e[3] for e in subs.subs if e[1])
    finally:
        target.touch("stop")
        subs.stop = True
        subs.join(10)
        for e in subs.subs:
            if e[6] != -1:
                e[0].close(linger=0)


def run_sub(mix, target, port, host, run, ctx):
    pub = zsock(ctx, zmq.XPUB, rcv_ms=int(time_bound_ms(20000)), SNDHWM=0, XPUB_VERBOSE=1)
    pub.bind("tcp://%s:%d" % (host, port))
    run.legit.add(host)
    sent = total = 0
    base = target.program.rss_kib()
    try:
        try:
            pub.recv()
        except zmq.Again:
            run.broke("delivered", "the subscriber never subscribed")
            return
        overcap = set(mix["overcap"])
        sizes = mix["sizes"]
        for i in range(mix["messages"]):
            if i in overcap:
                pub.send(b"o|" + b"o" * (CAP + 1), copy=False)
                # Plain libzmq, without a cap, takes it.
                if target.kind != "tavex":
                    continue
                # Back by itself: it subscribes again (the connection cut
                # first cancels its subscription here).
                try:
                    while pub.recv() != b"\x01":
                        pass
                except zmq.Again:
                    run.broke("delivered", "the subscriber did not connect again after a part over the cap "
                              "(message %d)" % i)
                    overcap = set()
            pub.send(b"d|%d|" % i + b"x" * sizes[i % len(sizes)], copy=False)
            sent, total = sent + 1, total + i
        for j in range(mix["closing"]):
            i = mix["messages"] + j
            pub.send(b"d|%d|" % i)
            sent, total = sent + 1, total + i
    finally:
        if mix["closing"]:
            # A publisher that never drops, closing: libzmq sends all it
            # holds, and the subscriber is to take it all.
            pub.close(linger=-1)
        else:
            # It stays until the script has taken all.
            run.keep.append(pub)
    run.figures["rss_peak_growth_mib"] = (target.program.rss_kib("VmHWM") - base) / 1024
    run.figures["peers"] = 1
    run.expect = {"n": sent, "sum": total}
    target.touch("stop")


def raw_rep_hostile(spec, port, host, run, stop):
    address = host.take()
    kind = spec["kind"]
    if kind == "greeters":
        for _ in range(spec["count"]):
            if stop.is_set():
                break
            try:
                p = RawPeer(port, "REQ", address)
            except OSError:
                continue
            p.handshake()
            p.close()
        return
    p = RawPeer(port, "DEALER", address)
    if not p.handshake():
        run.cut_seen[address] = kind + " (at its greeting)"
        return
    if kind == "big_command":
        p.send(bytes([6]) + struct.pack(">Q", spec["size"]) + b"\x04PING" + b"c" * (spec["size"] - 5))
    elif kind == "overcap":
        p.send(frame(b"", more=True) + frame(b"o" * spec["size"]))
    else:  # one message of very many empty parts
        chunk = frame(b"", more=True) * 50000
        for _ in range(spec["count"] // 50000):
            if stop.is_set() or not p.send(chunk):
                break
    if p.cut(seconds(10000)):
        run.cut_seen[address] = kind
    p.close()


def departing_reqs(spec, port, run, stop):
    """Peers that each send one request and leave at once, from addresses
    of their own range (127.0.100-109.x)."""
    request = frame(b"", more=True) + frame(b"d" * spec["size"])
    for n in range(spec["count"]):
        if stop.is_set():
            break
        try:
            p = RawPeer(port, "REQ", "127.0.%d.%d" % (100 + n // 250 % 10, 1 + n % 250))
            if p.handshake():
                p.send(request)
            p.close()
        except OSError:
            pass


def legit_req(ctx, port, address, spec, index, results):
    s = zsock(ctx, zmq.REQ, rcv_ms=int(time_bound_ms(20000)))
    connect_from(s, address, port)
    missing = 0
    for n in range(spec["requests"]):
        size = spec["sizes"][n % len(spec["sizes"])]
        body = ("r%d.%d|" % (index, n)).encode() + b"y" * size
        text = body[:24].decode()
        try:
            s.send(body, copy=False)
            if s.recv() != ("a:%d:%s" % (len(body), text)).encode():
                missing += 1
        except zmq.Again:
            missing += 1
            s.close(linger=0)
            s = zsock(ctx, zmq.REQ, rcv_ms=int(time_bound_ms(20000)))
            connect_from(s, address, port)
    s.close(linger=0)
    results[address] = missing


def legit_dealer(ctx, port, address, spec, index, results):
    s = zsock(ctx, zmq.DEALER, rcv_ms=int(time_bound_ms(20000)), SNDHWM=0)
    connect_from(s, address, port)
    missing = 0
    for r in range(spec["rounds"]):
        bodies = [("D%d.%d.%d|" % (index, r, k)).encode() + b"z" * spec["size"] for k in range(spec["ahead"])]
        for b in bodies:
            s.send_multipart([b"", b], copy=False)
        for b in bodies:
            try:
                got = s.recv_multipart()
            except zmq.Again:
                missing += len(bodies)
                break
            if got != [b"", ("a:%d:%s" % (len(b), b[:24].decode())).encode()]:
                missing += 1
    s.close(linger=0)
    results[address] = missing


def run_rep(mix, target, port, hostplan, run, ctx):
    host = Host(first=10)
    base = target.program.rss_kib()
    stop = threading.Event()
    threads, results = [], {}
    departing = mix["departing"]
    if departing:
        threads.append(threading.Thread(target=departing_reqs, args=(departing, port, run, stop), daemon=True))
    for h in mix["hostile"]:
        threads.append(threading.Thread(target=raw_rep_hostile, args=(h, port, host, run, stop), daemon=True))
    for t in threads:
        t.start()
    # The script is away a while, then answers.
    time.sleep(mix["away_s"] * 0.5)
    legit = []
    for i, spec in enumerate(mix["reqs"]):
        a = host.take()
        legit.append(threading.Thread(target=legit_req, args=(ctx, port, a, spec, i, results), daemon=True))
        run.legit.add(a)
    for i, spec in enumerate(mix["dealers"]):
        a = host.take()
        legit.append(threading.Thread(target=legit_dealer, args=(ctx, port, a, spec, i, results), daemon=True))
        run.legit.add(a)
    for t in legit:
        t.start()
    time.sleep(mix["away_s"] * 0.5)
    target.touch("go")
    for t in legit:
        t.join(seconds(120000))
    stop.set()
    for t in threads:
        t.join(seconds(30000))
    run.figures["rss_peak_growth_mib"] = (target.program.rss_kib("VmHWM") - base) / 1024
    run.figures["peers"] = len(legit) + (departing["count"] if departing else 0) + \
        sum(h.get("count", 1) if h["kind"] == "greeters" else 1 for h in mix["hostile"])
    for a, missing in results.items():
        if missing:
            run.losses[a] = missing
    for a in run.legit - set(results):
        run.losses[a] = "did not finish"
    target.touch("stop")


def run_req(mix, target, port, host, run, ctx):
    router = zsock(ctx, zmq.ROUTER, rcv_ms=200, SNDHWM=0)
    router.bind("tcp://%s:%d" % (host, port))
    run.legit.add(host)
    base = target.program.rss_kib()
    overcap, sizes = set(mix["overcap"]), mix["sizes"]
    want = []
    for i in range(mix["requests"]):
        want.append(0 if i in overcap else len(b"r|%d|" % i) + sizes[i % len(sizes)])
    answered = 0
    heard = time.monotonic()
    try:
        while answered < mix["requests"] and target.program.proc.poll() is None:
            try:
                who, _, body = router.recv_multipart()
            except zmq.Again:
                # A script that asks nothing for this long waits for good.
                if time.monotonic() - heard > seconds(5000):
                    run.hung = True
                    break
                continue
            heard = time.monotonic()
            i = int(body.split(b"|")[1])
            if i in overcap:
                router.send_multipart([who, b"", b"o" * (CAP + 1)], copy=False)
            else:
                router.send_multipart([who, b"", b"r|%d|" % i + b"x" * sizes[i % len(sizes)]], copy=False)
            answered = max(answered, i + 1)
        run.figures["rss_peak_growth_mib"] = (target.program.rss_kib("VmHWM") - base) / 1024
    finally:
        router.close(linger=0)
    run.figures["peers"] = 1
    run.expect = want


# What the line of a hostile kind's cut says.
CAUSES = {"huge_topic": "larger than any a subscriber uses", "topic_flood": "subscriptions",
          "big_command": "a command of", "overcap": "part", "parts": "not taken"}
# Cuts for what all of a socket's peers hold: messages, subscriptions.
SOCKET_CAUSES = ("zmq/socket_held_mib", "all subscribers of its socket")

RUNNERS = {"pub": run_pub, "sub": run_sub, "rep": run_rep, "req": run_req}


def rss_bound_mib(mix):
    """What the settings let the program's memory grow by for the mix: the
    socket's held messages, a publisher's topic table, a few parts on their
    way to the script, libzmq's own per live peer, slack."""
    role = mix["role"]
    live = 1
    if role == "pub":
        live = sum(g["subs"] for g in mix["groups"]) + mix["departing"] + 2
    elif role == "rep":
        live = len(mix["reqs"]) + len(mix["dealers"]) + 4
    return socket_mib(role) + (TOPICS_MIB if role == "pub" else 0) + 4 * CAP_MIB + PEER_MIB * live + SLACK_MIB


def run_mix(mix, kind, folder):
    """Runs the mix against the program (kind "tavex") or its twin
    ("libzmq") in folder; a Run."""
    run = Run(mix, kind)
    run.expect = None
    run.hung = False
    run.keep = []
    port = free_port()
    host = "127.0.9.%d" % (1 + mix["seed"] % 250)
    target = Target(kind, mix, folder, port, host)
    ctx = zmq.Context()
    t0 = time.monotonic()
    try:
        if not target.program.wait_ready(seconds(30000)):
            run.broke("ended", "the %s did not start: %s" % (kind, "".join(target.program.err)[-2000:]))
            return run
        RUNNERS[mix["role"]](mix, target, port, host, run, ctx)
        # Hung receives end with the run: the program is killed past this.
        run.ended = target.program.end(1 if run.hung else seconds(15000))
    finally:
        for s in run.keep:
            s.close(linger=0)
        target.touch("stop")
        if target.program.proc.poll() is None:
            target.program.end(seconds(10000))
        ctx.destroy(linger=0)
    run.figures["seconds"] = time.monotonic() - t0
    run.lines = target.program.err
    judge(run, target)
    return run


def judge(run, target):
    mix = run.mix
    values = target.program.values()
    result = json.loads(values[-1]) if values and values[-1].startswith(("{", "[")) else None
    cuts = CutLines(run.lines)
    run.figures["cut_lines"] = len(cuts.lines)
    run.figures["cuts_named"] = len(cuts.named)
    run.figures["cuts_counted"] = cuts.counted
    run.cut_lines = cuts.lines
    if not run.ended:
        run.broke("ended", "the script did not end by itself (killed)")
    if result is None:
        run.broke("ended", "no result from the script")
    # What the script itself should have had.
    if mix["role"] == "sub" and result is not None and run.expect:
        lost = run.expect["n"] - result["n"]
        # A cut for a part over the cap takes the messages ended in the
        # same read along, said by the cut's line (the publisher waits for
        # the subscriber to be back before it goes on).
        if lost:
            run.figures["lost_with_cuts" if mix["overcap"] else "lost"] = lost
            run.losses[next(iter(run.legit))] = lost
        run.figures["delivered"] = "%d of %d" % (result["n"], run.expect["n"])
    if mix["role"] == "req" and result is not None and run.expect:
        wrong = [i for i, (g, w) in enumerate(zip(result, run.expect)) if g != w]
        if wrong or len(result) != len(run.expect):
            run.losses[next(iter(run.legit))] = "answers %s" % wrong[:10]
        run.figures["delivered"] = "%d of %d" % (len(result) - len(wrong), len(run.expect))
    if mix["role"] == "req" and result is None:
        run.losses[next(iter(run.legit))] = "no result"
    # Messages the script or its legitimate peers took.
    if mix["role"] == "pub":
        run.figures["messages"] = run.figures.get("legit_heard", 0)
    elif result is not None:
        run.figures["messages"] = (result.get("n", result.get("answered", 0)) if isinstance(result, dict)
                                   else sum(1 for g in result if g > 0))
    if run.target != "tavex":
        return
    bound = memory_bound_mib(rss_bound_mib(mix))
    run.figures["rss_bound_mib"] = bound
    grown = run.figures.get("rss_peak_growth_mib", 0)
    if grown > bound:
        run.broke("rss", "the program grew by %.0f MiB, more than its settings let (%.0f)" % (grown, bound))
    # A hostile peer that saw itself cut off: a line of its cause names it
    # or counts it.
    for a, kind in sorted(run.cut_seen.items()):
        words = CAUSES.get(kind.split(" (")[0])
        if not cuts.names(a) and not (words and cuts.saying(words)):
            run.broke("said", "%s (%s) was cut off without a line" % (a, kind))
    # Legitimate peers that lost messages: lines that no other peer's cut
    # explains must name or count them.
    unnamed = sorted(a for a in run.losses if not cuts.names(a))
    if len(unnamed) > cuts.counted:
        for a in unnamed:
            run.broke("delivered", "%s lost %s without a line" % (a, run.losses[a]))
    departed = bool(mix.get("departing")) or any(h["kind"] in ("churn", "greeters") for h in mix.get("hostile", ()))
    # A subscriber's publisher or a request socket's peer that sends a part
    # over the cap is cut off for it, with its line.
    may_cut = set(run.legit) if mix.get("overcap") else set()
    for a in sorted(run.legit - may_cut):
        if cuts.names(a) or a in run.losses:
            said = cuts.named.get(a) or "lost %s, not named" % run.losses[a]
            # Cut for what all peers hold, while departed ones held some.
            for_departed = departed and any(c in said or (a not in cuts.named and cuts.saying(c))
                                            for c in SOCKET_CAUSES)
            run.broke("departed" if for_departed else "kept", "legitimate peer %s cut off: %s" % (a, said))


def check(mix, folder, twin=True):
    """The mix against the program and, when twin, against plain libzmq:
    (program's run, twin's run or None)."""
    theirs = []
    # Side by side, each on a port of its own.
    beside = threading.Thread(target=lambda: theirs.append(run_mix(mix, "libzmq", os.path.join(folder, "libzmq"))),
                              daemon=True)
    if twin:
        beside.start()
    ours = run_mix(mix, "tavex", os.path.join(folder, "tavex"))
    if twin:
        beside.join(seconds(600000))
    theirs = theirs[0] if theirs else None
    if theirs is not None:
        ours.figures["libzmq_rss_peak_growth_mib"] = theirs.figures.get("rss_peak_growth_mib")
        if "delivered" in theirs.figures:
            ours.figures["libzmq_delivered"] = theirs.figures["delivered"]
        if mix["role"] == "pub":
            ours.figures["libzmq_legit_heard"] = theirs.figures.get("legit_heard")
    return ours, theirs


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "twin":
    twin(sys.argv[2])
