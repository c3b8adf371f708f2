"""Raw IQ streams of a loopback server, fed by a script task of its process,
read by http.client, curl and plain sockets."""
import json
import re
import struct
import subprocess
import threading
import time

import pytest

from webharness import Harness, StreamClient, burst, raw_block, read_packet, wait_for

HEAD = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\nStream-Format: RAWCF32/%s\r\nConnection: close")
EXHAUSTED = b"HTTP/1.1 500 ERROR\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nHandler pool exhausted"


@pytest.fixture
def web(tmp_path):
    h = Harness(str(tmp_path))
    yield h
    h.close()


def test_packets_carry_what_the_script_sent(web):
    web.feed("web-packets", 500, 20)
    c = web.http()
    c.request("GET", "/packets")
    r = c.getresponse()
    assert (r.status, r.getheader("Content-Type"), r.getheader("Cache-Control"), r.getheader("Stream-Format")) == \
        (200, "application/octet-stream", "no-cache, no-store, must-revalidate", "RAWCF32/headers")
    last = None
    for _ in range(15):
        (tag, cf, ts, rate, fix, lat, lon, alt, n), samples, text = read_packet(r.read, True)
        attr = json.loads(text)
        i = attr["n"]
        gps = attr["gps"]
        assert (cf, ts, rate, n) == ((100 + i) * 1000000, attr["ts"], 2400000, 500)
        assert (fix, lat, lon, alt) == (int(gps["gps_fix"]), gps["latitude_N"], gps["longitude_E"], gps["altitude"])
        assert raw_block(samples, 500) == (i, True)
        assert last is None or i > last
        last = i
    r.close()
    c.close()
    # The client's going is seen at the next write.
    closing = web.wait_line(lambda l: l.startswith("WWW stream IQ closing connection"))
    assert re.fullmatch(r"WWW stream IQ closing connection, \d+ samples sent", closing)
    web.wait_line(lambda l: l == "WWW stream server: Busy pool size : 0, Avail pool size: 10")
    www = [l for l in web.lines() if l.startswith("WWW")]
    assert www[:5] == ["WWW stream server: starting pool server", "WWW stream server: pool server started",
                       "WWW stream server: Busy pool size : 1, Avail pool size: 9",
                       "WWW stream IQ : new RawCF32WithHeaders connection", www[4]]
    assert re.fullmatch(r"WWW stream IQ : Packet size = 500 - 0\.21 ms - QS=\d+", www[4])


def test_curl_raw_gets_eight_bytes_per_sample_and_exact_heads(web):
    p = subprocess.Popen(["curl", "-N", "-s", "-D", "-", "http://127.0.0.1:%d/raw" % web.port],
                         stdout=subprocess.PIPE)
    try:
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += p.stdout.read(1)
        assert head.decode() == HEAD % "noheaders" + "\r\n\r\n"
        # Fed from now on, in time with the client: nothing queued up before.
        # A client's queue holds 10 blocks, and one that falls further behind
        # loses blocks by design: at 50 ms a block, only a stall (or a feeder
        # catching up after one) of half a second would, even on a busy machine.
        web.feed("web-raw", 1000, 50)
        blocks = [raw_block(p.stdout.read(8000), 1000) for _ in range(30)]
    finally:
        p.kill()
        p.wait()
    # Whole blocks back to back, in the script's order, none missed.
    assert all(ok for _, ok in blocks)
    counters = [i for i, _ in blocks]
    assert counters == list(range(counters[0], counters[0] + 30))
    web.wait_line(lambda l: l == "WWW stream IQ : new RawCF32 connection")
    web.wait_line(lambda l: re.fullmatch(r"WWW stream IQ : Packet size = 1000 - 0\.42 ms - QS=\d+", l) is not None)


def raw_clients(web, count):
    """count clients of /raw, fed by a script, each past its first block."""
    web.feed("web-raw", 1000, 10)
    clients = [StreamClient(web, "/raw") for _ in range(count)]
    for c in clients:
        assert c.head() == HEAD % "noheaders"
        c.read(8000)
    return clients


def test_ten_clients_then_exhausted_then_served_again(web):
    clients = raw_clients(web, 10)
    extra = web.connect()
    extra.sendall(b"GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    got = b""
    while True:
        b = extra.recv(4096)
        if not b:
            break
        got += b
    assert got == EXHAUSTED
    clients.pop().close()
    wait_for(lambda: web.state()["busy /raw"] == 9, what="the slot to come back")
    again = StreamClient(web, "/raw")
    assert again.head() == HEAD % "noheaders"
    assert raw_block(again.read(8000), 1000)[1]
    for c in clients + [again]:
        c.close()
    assert [l for l in web.lines() if l == "WWW stream server: starting pool server"] == \
        ["WWW stream server: starting pool server"]


def ramp_sample(data, at=0):
    """The number of the null receiver's sample at byte `at`: its sample s
    of the stream is (s mod 2^24, s div 2^24)."""
    re, im = struct.unpack_from("<2f", data, at)
    return int(re) + (int(im) << 24)


def ramp_block(data, n):
    """(block number, ok) of a raw block of the null receiver."""
    first, last = ramp_sample(data), ramp_sample(data, 8 * (n - 1))
    return first // n, last == first + n - 1


class Reader:
    """Reads raw blocks of n samples on a thread: (time, block number) of each."""

    def __init__(self, client, n, decode=ramp_block):
        self.client, self.n, self.decode, self.got, self.bad = client, n, decode, [], 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                i, ok = self.decode(self.client.read(8 * self.n), self.n)
                self.bad += not ok
                self.got.append((time.monotonic(), i))
        except (OSError, EOFError):
            pass

    def between(self, t0, t1):
        return [i for t, i in list(self.got) if t0 <= t < t1]

    def stop(self):
        self.client.close()
        self.thread.join(15)


@pytest.fixture
def hub_100ms(tmp_path):
    """The harness with its null receiver at 1 MS/s in blocks of 100 ms
    (receivers give the hub blocks of at least 200 ms)."""
    h = Harness(str(tmp_path), hub_block_ms=100)
    yield h
    h.close()


def hub_reader(web, n):
    """A client of /hub read on a thread, past its first blocks of n samples."""
    a = StreamClient(web, "/hub")
    assert a.head() == HEAD % "noheaders"
    ra = Reader(a, n)
    wait_for(lambda: len(ra.got) > 3, what="a's first blocks")
    return ra


def test_two_clients_same_order_and_a_stalled_one_slows_nobody(hub_100ms):
    web = hub_100ms
    # The null receiver's real-time blocks, numbered by their samples. A
    # client's slot holds 10 blocks: here a second, which a loaded machine
    # keeps (it may hold a thread of the server or of the reader for well
    # over 100 ms, which 10 blocks of 10 ms did not cover).
    n = 100000
    ra = hub_reader(web, n)
    t0 = time.monotonic()
    time.sleep(2.0)
    alone = ra.between(t0, t0 + 2.0)

    stalled = StreamClient(web, "/hub", rcvbuf=4096)  # never read
    b = StreamClient(web, "/hub")
    assert b.head() == HEAD % "noheaders"
    rb = Reader(b, n)
    wait_for(lambda: web.state()["busy /hub"] == 3, what="three clients")
    # The stalled client's socket buffers (the server's grows to a few MB)
    # and its slot (8 MB) fill in about 1.5 s of the stream.
    time.sleep(3.0)
    t1 = time.monotonic()
    time.sleep(2.0)
    shared = ra.between(t1, t1 + 2.0)
    ra.stop()
    rb.stop()
    stalled.close()

    assert ra.bad == 0 and rb.bad == 0
    seq_a = [i for _, i in ra.got][3:]  # from a's settled start on
    seq_b = [i for _, i in rb.got]
    assert seq_a == list(range(seq_a[0], seq_a[0] + len(seq_a))), "a lost a block"
    assert seq_b == list(range(seq_b[0], seq_b[0] + len(seq_b))), "b lost a block"
    # Both consecutive: b's first block among a's puts them in the same order.
    assert seq_b[0] in seq_a
    # A fan-out held up by the stalled client would leave a next to nothing
    # once the buffers fill; half the lone rate leaves room for a loaded
    # machine, where the lone window may also include a catch-up.
    assert len(shared) >= 0.5 * len(alone), (len(alone), len(shared))


def test_a_burst_of_fifty_clients_costs_the_ten_served_nothing(tmp_path):
    # 50 GETs at once on the receiver's stream in blocks of 200 ms, as
    # receivers give them: ten get a slot, forty the pool's refusal, and
    # each of the ten receives every block from its first one on.
    web = Harness(str(tmp_path), hub_block_ms=200)
    n = 200000
    try:
        served, refused = burst(web, "/hub", 50, 5.0, 8 * n)
    finally:
        web.close()
    assert len(refused) == 40 and set(refused) == {EXHAUSTED}
    assert len(served) == 10
    for heads in served:
        blocks = [ramp_sample(h) // n for h in heads]
        assert len(blocks) >= 10, blocks  # 25 in 5 s
        assert blocks == list(range(blocks[0], blocks[0] + len(blocks))), blocks


def test_a_client_arriving_while_the_console_stalls_costs_the_others_nothing(hub_100ms):
    # Each served request prints its pool line; a console nobody reads makes
    # that print wait. The runner that feeds every client must not wait too:
    # held for 4 s it would overflow the hub's 20 blocks and a's slot.
    web = hub_100ms
    ra = hub_reader(web, 100000)
    with web.console_blocked():
        time.sleep(1.0)  # the harness fills its output pipe and waits
        b = StreamClient(web, "/hub")
        time.sleep(4.0)
    assert b.head() == HEAD % "noheaders"  # its own lines went out first
    b.close()
    wait_for(lambda: web.state()["busy /hub"] == 1, what="b to leave")
    time.sleep(1.0)
    ra.stop()
    assert ra.bad == 0
    seq = [i for _, i in ra.got]
    assert seq == list(range(seq[0], seq[0] + len(seq))), "a lost blocks"


def test_last_client_of_a_slice_stops_that_slice_only(web):
    a, b = StreamClient(web, "/slice/a"), StreamClient(web, "/slice/b")
    for c in (a, b):
        assert c.head() == HEAD % "noheaders"
        c.read(40000)
    st = web.state()
    assert (st["slice a"], st["slice b"]) == (1, 1)
    a.close()
    wait_for(lambda: web.state()["slice a"] == 0, what="slice a to stop")
    assert web.state()["slice b"] == 1
    b.read(200000)
    again = StreamClient(web, "/slice/a")
    assert again.head() == HEAD % "noheaders"
    again.read(40000)
    assert web.state()["slice a"] == 1
    for c in (b, again):
        c.close()


def test_hub_stream_starts_and_stops_the_receiver(web):
    c = StreamClient(web, "/hub")
    assert c.head() == HEAD % "noheaders"
    c.read(80000)
    assert web.state()["radio starts"] >= 1
    c.close()
    wait_for(lambda: web.state()["radio stops"] >= 1, what="a stop request")


def test_dropping_a_stream_closes_its_clients(web):
    clients = raw_clients(web, 3)
    assert web.ask("drop /raw", "dropped") == ["dropped /raw"]
    for c in clients:
        c.rest()  # ends: the server closed
        c.close()
    # Nothing serves the URI any more.
    c = web.http()
    c.request("GET", "/raw")
    assert c.getresponse().status == 404
    c.close()


def test_deleting_the_named_queue_while_streaming(web, tmp_path):
    web.feed("web-packets", 500, 10)
    clients = [StreamClient(web, "/packets") for _ in range(2)]
    for c in clients:
        assert c.head() == HEAD % "headers"
        read_packet(c.read, True)
    script = tmp_path / "delete.js"
    script.write_text('print("deleted " + Queues.delete("web-packets") + " " + Queues.exists("web-packets"));\n')
    web.task(str(script))
    web.wait_line(lambda l: l.endswith("> deleted true false"))
    # The stream keeps the queue it had, closed: the feeder's later blocks are
    # refused (a deleted queue is read by nobody who asks for it by name), and
    # the clients leave without harm.
    for c in clients:
        c.close()
