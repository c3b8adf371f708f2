"""Websocket topics of a loopback server: python3-websocket clients poll
with 'd' while the server's own threads post messages."""
import concurrent.futures
import http.client
import json
import socket
import struct

import pytest
import websocket

from tavexrun import vm_kib
from webharness import Harness, wait_for

BINARY, TEXT = websocket.ABNF.OPCODE_BINARY, websocket.ABNF.OPCODE_TEXT


@pytest.fixture
def web(tmp_path):
    h = Harness(str(tmp_path))
    yield h
    h.close()


def client(web, uri="/ws/a", sock=None):
    ws = websocket.create_connection("ws://127.0.0.1:%d%s" % (web.port, uri), timeout=10, socket=sock)
    assert ws.recv_data() == (TEXT, b"Hello")
    return ws


def poll(ws):
    ws.send_binary(b"d")
    op, data = ws.recv_data()
    assert op == BINARY
    return data


def post(web, topic, kind, arg):
    return web.ask("post %s %s %s" % (topic, kind, arg), "posted")[-1] == "posted %s 1" % topic


def clients(web):
    return int(web.ask("wsclients", "wsclients")[-1].split()[-1])


def split(message):
    """Header object (keys in order), payload."""
    assert message[:1] == b"f"
    head, rest = message[1:].split(b"\0", 1)
    return json.loads(head, object_pairs_hook=list), rest


def test_greeting_polls_and_the_text_frame(web):
    ws = client(web)
    assert poll(ws) == b"e"
    # Nothing answers another first byte: the next frame is the answer to 'd'.
    ws.send_binary(b"x")
    ws.send(b"zz", opcode=TEXT)
    assert poll(ws) == b"e"
    assert post(web, "topic-a", "text", "abc")
    m = poll(ws)
    assert m == b'f{"data_type":201,"user_type":1,"length":3}\0abc\0'
    assert len(m) == 48
    ws.close()


def test_six_posts_then_six_polls(web):
    ws = client(web)
    for i in range(1, 7):
        assert post(web, "topic-a", "text", "message %d" % i)
    got = [poll(ws) for _ in range(6)]
    assert [split(m)[1] for m in got[:5]] == [b"message %d\0" % i for i in range(1, 6)]
    assert got[5] == b"e"
    ws.close()


def test_empty_frame_closes(web):
    ws = client(web)
    wait_for(lambda: clients(web) == 1, what="the client")
    ws.send_binary(b"")
    wait_for(lambda: clients(web) == 0, what="the close")
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
        for _ in range(5):
            ws.send_binary(b"d")
            if ws.recv_data(control_frame=True)[0] == websocket.ABNF.OPCODE_CLOSE:
                raise websocket.WebSocketConnectionClosedException("closed")
    ws.close()


def test_posts_need_a_client_of_a_known_topic(web):
    assert not post(web, "nobody", "text", "x")
    assert not post(web, "topic-b", "text", "x")
    ws = client(web, "/ws/b")
    assert post(web, "topic-b", "text", "x")
    ws.close()
    wait_for(lambda: clients(web) == 0, what="the close")
    assert not post(web, "topic-b", "text", "x")


def test_two_uris_of_one_topic_both_get_every_post(web):
    a, a2 = client(web, "/ws/a"), client(web, "/ws/a2")
    assert post(web, "topic-a", "text", "one")
    assert post(web, "topic-a", "text", "two")
    for ws in (a, a2):
        assert [split(poll(ws))[1] for _ in range(2)] == [b"one\0", b"two\0"]
    a.close()
    wait_for(lambda: clients(web) == 1, what="the close")
    assert post(web, "topic-a", "text", "three")
    assert split(poll(a2))[1] == b"three\0"
    a2.close()


HEAD = [("data_type", 201), ("user_type", 1)]


def audio(rate, *values):
    return ("audio", "%d %s" % (rate, " ".join(values)))


@pytest.mark.parametrize("command,head,payload", [
    (("post", "text "), HEAD + [("length", 0)], b""),
    (("post", "hex 00410042ff00"), [("data_type", 201), ("user_type", 2), ("length", 6)], b"\0A\0B\xff\0"),
    (audio(48000, "0.5", "-0.5", "1.0", "-1.0", "1.5", "-1.5", "nan", "0"),
     [("data_type", "audio"), ("channels", 1), ("length", 8), ("sample_rate", 48000)],
     bytes.fromhex("3fff c001 7fff 8001 7fff 8001 0000 0000")),
])
def test_messages_on_the_wire(web, command, head, payload):
    ws = client(web)
    kind, arg = command
    reply = web.ask("%s topic-a %s" % (kind, arg) if kind != "post" else "post topic-a %s" % arg, "posted")
    assert reply[-1] == "posted topic-a 1"
    h, rest = split(poll(ws))
    assert h == head
    assert rest == payload + b"\0"
    ws.close()


SPECTRUM_KEYS = ["data_type", "fft_size", "sample_rate", "freq_min", "freq_max", "minvalue", "maxvalue", "spectrum"]


@pytest.mark.parametrize("command,fmin,fmax,lo,hi", [
    ("spectrum topic-a 8 2400000 100000000", 98.8, 101.2, None, None),
    ("levels topic-a 48000 0 170 200", -0.024, 0.024, 160.0, 200.0),
    ("levels topic-a 48000 0 -170 -200.5", -0.024, 0.024, -200.5, -160.0),
])
def test_spectrum_payload_keys_and_values(web, command, fmin, fmax, lo, hi):
    ws = client(web)
    assert web.ask(command, "posted")[-1] == "posted topic-a 1"
    h, rest = split(poll(ws))
    assert [k for k, _ in h] == ["data_type", "user_type", "length"]
    assert dict(h)["length"] == len(rest) - 1 and rest[-1:] == b"\0"
    body = json.loads(rest[:-1], object_pairs_hook=list)
    assert [k for k, _ in body] == SPECTRUM_KEYS
    d = dict(body)
    assert d["data_type"] == "power_spectrum"
    assert (d["freq_min"], d["freq_max"]) == (fmin, fmax)
    if lo is None:
        # Constant 1 + 0i: the peak at n/2, 20 log10(0.42659...) truncated.
        assert d["spectrum"][4] == -7.39 and b'"spectrum":[' in rest
        assert d["fft_size"] == 8 and d["sample_rate"] == 2400000
    else:
        assert (d["minvalue"], d["maxvalue"]) == (lo, hi)
        assert b'"minvalue":%r' % lo in rest
    ws.close()


def client_from(web, host, uri="/ws/a"):
    """A client whose connection comes from another loopback address."""
    s = socket.create_connection(("127.0.0.1", web.port), timeout=10, source_address=(host, 0))
    return client(web, uri, sock=s)


def get_page(web, uri="/page", host="127.0.0.1"):
    c = http.client.HTTPConnection("127.0.0.1", web.port, timeout=10, source_address=(host, 0))
    c.request("GET", uri)
    r = c.getresponse()
    out = (r.status, r.read())
    c.close()
    return out


def test_websockets_leave_workers_to_pages_and_places_to_other_addresses(web, tmp_path):
    """Of the fifteen workers three stay for static files: the other twelve
    are places, nine of them for websockets. Twelve websockets of one
    address get the nine; its page takes another place. A websocket of an
    address that holds none has the newest websocket of the first closed
    with 1013 (try again later); a second of that address is refused.
    Pages of addresses that hold none are answered throughout."""
    (tmp_path / "pages").mkdir()
    (tmp_path / "pages" / "page.js").write_text('sendResponse("page");')
    web.ask("pages " + str(tmp_path / "pages"), "pages")
    web.ask("page /page page.js", "page")
    held, refused = [], []

    def attempt(host, times=1):
        for _ in range(times):
            try:
                held.append(client_from(web, host))
            except websocket.WebSocketBadStatusException as e:
                refused.append((host, e.status_code))

    def closed_for_others(ws):
        # Read raw: the client library takes 1013 for no close status.
        return server_frames(ws.sock) == [(8, struct.pack(">H", 1013))]

    try:
        attempt("127.0.0.1", 12)
        assert (len(held), refused) == (9, [("127.0.0.1", 503)] * 3)
        web.wait_line(lambda l: "refused a websocket from 127.0.0.1, which holds 9 places: all 9 websocket places are taken" in l,
                      stderr=True, what="the refusal")
        assert get_page(web) == (200, b"page")
        attempt("127.0.0.2", 2)
        assert (len(held), refused[3:]) == (10, [("127.0.0.2", 503)])
        assert closed_for_others(held[8])
        attempt("127.0.0.3")
        assert closed_for_others(held[7])
        assert (len(held), refused[4:]) == (11, [])
        wait_for(lambda: clients(web) == 9, what="the two closes")
        # Three pages at once, of addresses that hold none.
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            pages = pool.map(lambda i: get_page(web, host="127.0.0.%d" % (4 + i)), range(3))
            assert list(pages) == [(200, b"page")] * 3
    finally:
        for ws in held:
            ws.close()
    wait_for(lambda: clients(web) == 0, what="the closes")
    # Places freed are places for the next clients.
    again = [client_from(web, "127.0.0.1") for _ in range(9)]
    for ws in again:
        ws.close()


@pytest.mark.parametrize("headers", [
    {"Origin": "http://evil.example"},
    {"Origin": "null"},
    {"Origin": "http://127.0.0.1:1", "Sec-Fetch-Site": "cross-site"},
])
def test_a_websocket_of_another_origin_is_refused_with_403(web, headers):
    s = web.connect()
    s.sendall(b"GET /ws/a HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" % web.port
              + b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers.items()) + b"\r\n")
    got = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        got += b
    s.close()
    assert got.startswith(b"HTTP/1.1 403 "), got
    assert clients(web) == 0


def handshake(web):
    """A raw websocket connection to /ws/a after its greeting."""
    s = web.connect()
    s.sendall(b"GET /ws/a HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    head, rest = got.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101")
    while len(rest) < 7:
        rest += s.recv(4096)
    assert rest[:7] == b"\x81\x05Hello"
    return s


def frame_head(length, opcode=2):
    """A masked client frame head declaring length payload bytes (mask 0)."""
    if length < 126:
        return bytes([0x80 | opcode, 0x80 | length]) + b"\0\0\0\0"
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length) + b"\0\0\0\0"


def server_frames(s):
    """Frames the server sends until it closes: (opcode, payload) pairs."""
    data = b""
    try:
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            data += b
    except (ConnectionResetError, TimeoutError, socket.timeout):
        pass
    out = []
    while len(data) >= 2:
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = struct.unpack(">H", data[2:4])[0], 4
        out.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return out


def test_frames_above_the_limit_close_the_connection_unbuffered(web):
    """Frames of up to 1 MiB are taken; three clients declaring 1 GiB and
    sending 200 MB of it each are closed at the head (status 1009) and the
    server does not grow with what they send."""
    s = handshake(web)
    s.sendall(frame_head(1 << 20) + b"d" + b"\0" * ((1 << 20) - 1))
    got = b""
    while len(got) < 3:
        got += s.recv(3 - len(got))
    assert got == b"\x82\x01e"
    s.sendall(frame_head((1 << 20) + 1))
    refused = server_frames(s)
    s.close()

    base = vm_kib(web.proc.pid)
    chunk = b"\0" * (1 << 20)
    attackers = [handshake(web) for _ in range(3)]
    for a in attackers:
        a.sendall(frame_head(1 << 30))
        try:
            for _ in range(200):
                a.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
    grown_mib = (vm_kib(web.proc.pid, "VmHWM") - base) / 1024
    for a in attackers:
        a.close()
    assert grown_mib < 100, "three partial frames grew the server by %d MiB" % grown_mib
    assert refused == [(8, struct.pack(">H", 1009))]
    wait_for(lambda: clients(web) == 0, what="the closes")
