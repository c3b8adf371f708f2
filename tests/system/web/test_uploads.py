"""IQ uploads by PUT into a named queue of a loopback server, read back from
a stream of the same queue."""
import struct
import subprocess

import pytest

from tavexrun import memory_bound_mib, vm_kib
from webharness import Harness, StreamClient, read_packet, record, put

OK = b"HTTP/1.1 200 Created\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
ERROR = b"HTTP/1.1 500 Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
CONFLICT = b"HTTP/1.1 409 Conflict\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
# Bytes that are no sample record are the client's mistake.
BAD = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
       b"not a sample block record\n")
FULL = "virtual bool IQUploadHandler::handlePut(CivetServer*, mg_connection*) Queue web-idle is full"


@pytest.fixture
def web(tmp_path):
    h = Harness(str(tmp_path))
    yield h
    h.close()


def cf32(n, first=0.0):
    return struct.pack("<%df" % (2 * n), *[v for k in range(n) for v in (first + k, -0.5 * k)])


def raw_put(web, head_length, body, shut=False):
    """A PUT announcing head_length bytes and sending body; the whole reply."""
    s = web.connect()
    s.sendall(("PUT /upload-idle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % head_length).encode() + body)
    if shut:
        s.shutdown(1)
    # The reply is a head and the body it announces; the server may still
    # wait for the request's body before it closes.
    out = b""
    while True:
        head, sep, body = out.partition(b"\r\n\r\n")
        if sep:
            lengths = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if len(body) >= (int(lengths[0].split(b":")[1]) if lengths else 0):
                break
        b = s.recv(4096)
        if not b:
            break
        out += b
    s.close()
    return out


def test_uploads_come_out_of_a_stream_of_the_queue(web, tmp_path):
    stream = StreamClient(web, "/up-packets")
    assert stream.head().startswith("HTTP/1.1 200 OK")
    cases = [
        # (record, samples expected on the wire, text)
        (record(cf32(100), text='{"id":1}'), cf32(100), '{"id":1}'),
        # Over the 128 KiB read buffer: arrives whole.
        (record(cf32(20000, 7.0), cf=1090000000, gps=(0, 0.0, 0.0, 0.0)), cf32(20000, 7.0), None),
        # Integer samples go out as CF32, first channel only.
        (record(struct.pack("<8h", 16384, -16384, 8192, 0, -32768, 4096, 1, -1) +
                struct.pack("<8h", *([5] * 8)), kind=1, channels=2, scale=32768.0, text="cs16"),
         struct.pack("<8f", 0.5, -0.5, 0.25, 0.0, -1.0, 0.125, 1 / 32768, -1 / 32768), "cs16"),
    ]
    for i, (rec, wire, text) in enumerate(cases):
        if i == 0:
            path = tmp_path / "rec.bin"
            path.write_bytes(rec)
            out = subprocess.run(["curl", "-s", "-i", "-X", "PUT", "--data-binary", "@" + str(path),
                                  "http://127.0.0.1:%d/upload" % web.port], capture_output=True, timeout=30)
            assert out.stdout == OK
        else:
            assert put(web, "/upload", rec) == (200, "Created", "text/plain", b"")
        (tag, cf, ts, rate, fix, lat, lon, alt, n), samples, got_text = read_packet(stream.read, text is not None)
        fields = struct.unpack("<iqqqIHBffBdddi", rec[:72])
        assert (cf, ts, rate, n) == (fields[1], fields[2], fields[3], fields[4])
        assert (fix, lat, lon, alt) == fields[9:13]
        assert samples == wire
        assert got_text == text
    stream.close()


def test_refusals(web, tmp_path):
    # Nobody drains this queue: 25 blocks fill it.
    for i in range(25):
        assert put(web, "/upload-idle", record(cf32(10)))[0] == 200
    assert web.size("web-idle") == 25
    # Refused before the body: none is sent and the reply comes.
    assert raw_put(web, 1000, b"") == ERROR
    web.wait_line(lambda l: l == FULL, what="the queue message", stderr=True)
    assert web.errors().count(FULL) == 1
    drain(web, tmp_path)
    cases = [
        ("cut short", 1000, b"x" * 500, True, CONFLICT),
        ("garbage", 10, b"0123456789", False, BAD),
        ("empty", 0, b"", False, BAD),
        ("over the cap", 64 * 1024 * 1024 + 1, b"", False,
         b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
    ]
    for name, length, body, shut, reply in cases:
        assert raw_put(web, length, body, shut) == reply, name
        assert web.size("web-idle") == 0, name


LENGTH_REQUIRED = (b"HTTP/1.1 411 Length Required\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                   b"Connection: close\r\n\r\n")


@pytest.mark.parametrize("head,body", [
    (b"Transfer-Encoding: chunked\r\n", b"5\r\nabcde\r\n0\r\n\r\n"),
    (b"Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", b""),
    (b"", b""),
], ids=["chunked", "chunked, waiting for 100 Continue", "no body"])
def test_an_upload_without_a_length_is_refused_with_411(web, head, body):
    """A record is read whole into memory of its declared length: a body
    that declares none is refused unread, and nothing is said on standard
    error (the client's mistake, not the server's)."""
    s = web.connect()
    s.sendall(b"PUT /upload-idle HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + b"\r\n" + body)
    out = b""
    while len(out) < len(LENGTH_REQUIRED):
        b = s.recv(4096)
        if not b:
            break
        out += b
    s.close()
    assert out == LENGTH_REQUIRED
    assert put(web, "/upload-idle", record(cf32(10)))[0] == 200
    assert web.size("web-idle") == 1
    assert not [l for l in web.errors() if "IQUploadHandler" in l]


def test_curl_uploads_a_large_record_at_once(web, tmp_path):
    """curl -T asks for 100 Continue before a body over 1 MiB; it is told at
    once, where it used to wait for its own time-out of 1 s. An upload over
    the cap is refused at once, its body never asked for."""
    rec = tmp_path / "rec.sdr"
    rec.write_bytes(record(b"\0" * (1500000 - 80)))
    url = "http://127.0.0.1:%d/upload-idle" % web.port
    times = []
    for expect in ([], ["-H", "Expect:"]):
        out = subprocess.run(["curl", "-s", "-i", "--expect100-timeout", "60", "-w", "\n%{time_total}"] + expect +
                             ["-T", str(rec), url], capture_output=True, timeout=120)
        reply, _, seconds = out.stdout.rpartition(b"\n")
        times.append(float(seconds))
        # curl shows the 100 Continue it was sent ahead of the answer.
        assert reply == (b"HTTP/1.1 100 Continue\r\n\r\n" if not expect else b"") + OK, reply
    print("FIGURE 1.5 MB upload by curl -T: %.3f s, %.3f s without Expect" % tuple(times))
    assert web.size("web-idle") == 2
    over = subprocess.run(["curl", "-s", "-i", "--expect100-timeout", "60", "-H", "Content-Length: %d" % (65 << 20),
                           "-H", "Expect: 100-continue", "-X", "PUT", url], capture_output=True, timeout=120)
    assert over.stdout.startswith(b"HTTP/1.1 413 "), over.stdout


def drain(web, tmp_path):
    """Empties web-idle through a script task."""
    p = tmp_path / "drain.js"
    p.write_text('var q = Queues.create("web-idle"); q.flush(); print("drained " + q.getSize());\n')
    web.task(str(p))
    web.wait_line(lambda l: l.endswith("> drained 0"))


def test_an_undrained_queue_holds_a_bounded_number_of_bytes(web, tmp_path):
    """Uploads of 16 MiB into a queue nobody drains: the queue takes them up
    to its byte limit (128 MiB by default), then refuses, and the server's
    memory stays near that limit instead of 25 uploads' worth."""
    rec = record(b"\0" * (16 << 20))
    base = vm_kib(web.proc.pid)
    replies = [put(web, "/upload-idle", rec)[0] for _ in range(25)]
    grown_mib = (vm_kib(web.proc.pid, "VmHWM") - base) / 1024
    # Seven blocks of 16 MiB and the eighth upload's record exceed 128 MiB.
    assert replies == [200] * 7 + [500] * 18
    assert web.size("web-idle") == 7
    # 7 blocks (112 MiB) and the one upload being read (its body and the
    # block made from it); 25 uploads would be over 400 MiB.
    print("FIGURE uploads grown_mib", grown_mib, "base", base)
    assert grown_mib < memory_bound_mib(320), "25 uploads grew the server by %d MiB" % grown_mib
    # Room again once the queue is drained.
    drain(web, tmp_path)
    assert put(web, "/upload-idle", rec)[0] == 200


def test_puts_to_a_queue_full_of_bytes_say_so_once(web):
    """Once the queue holds its bytes, a flood of header-only PUTs is
    refused one by one with a single "is full" line, not one a request."""
    rec = record(b"\0" * (16 << 20))
    assert [put(web, "/upload-idle", rec)[0] for _ in range(8)] == [200] * 7 + [500]
    for _ in range(300):
        assert raw_put(web, len(rec), b"") == ERROR
    full = [l for l in web.errors() if l.startswith(FULL)]
    assert len(full) == 1, full
