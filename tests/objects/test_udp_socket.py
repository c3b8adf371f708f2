"""UDPSocket sending to a Python receiver on a free loopback port with room
for every datagram of a run."""
import socket

import numpy as np
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS + """
// A block of n samples per channel; channel 0: sample i = (vals[i % len] or i / n, 0).
function block(n, channels, vals) {
    var iq = new IQData();
    iq.setLength(n, channels || 1);
    var a = new Float32Array(2 * n);
    for (var i = 0; i < n; i++) a[2 * i] = vals ? vals[i % vals.length] : i / n;
    iq.setSamples(0, a);
    return iq;
}
"""


@pytest.fixture
def receiver():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    yield s
    s.close()


def datagrams(s):
    """Every datagram waiting (the run has ended: all of them are there)."""
    got = []
    while True:
        try:
            got.append(s.recv(65536))
        except BlockingIOError:
            return got


def run(script, port):
    return run_ok(PRELUDE + "var u = new UDPSocket('127.0.0.1', %d);\n" % port + script)


def test_blocks_go_out_in_datagrams_of_at_most_32768_bytes(receiver):
    port = receiver.getsockname()[1]
    r = run("""
        var b = block(8193);
        out(u.sendIQ(b));
        out(u.sendIQ(b, 0, 1));
        """, port)
    assert values(r) == [True, True]
    got = datagrams(receiver)
    assert [len(d) for d in got] == [32768, 32768, 8, 32768, 4]
    cf32 = np.frombuffer(b"".join(got[:3]), dtype="<f4")
    assert np.allclose(cf32[0::2], np.arange(8193, dtype=np.float32) / np.float32(8193))
    assert np.all(cf32[1::2] == 0)
    cs16 = np.frombuffer(b"".join(got[3:]), dtype="<i2")
    assert np.array_equal(cs16[0::2], np.trunc(np.arange(8193, dtype=np.float32) / np.float32(8193) * np.float32(32767)))


def test_cs16_values_saturate_and_channels_are_checked(receiver):
    port = receiver.getsockname()[1]
    r = run("""
        var v = block(4, 1, [0.5, -1.0, 1.5, -1.5]);
        out(u.sendIQ(v, 0, 1));
        out(u.sendIQ(block(3), 1));          // a one-channel block has no channel 1
        out(u.sendIQ(block(3, 2), -3, 1));   // channel 0
        out(u.sendIQ(block(3, 2), 1, 1));    // channel 1
        err(function () { u.sendIQ(block(3), 0, 2); });
        err(function () { u.sendIQ(block(3), 0, -1); });
        err(function () { u.sendIQ(); });
        out([u.sendIQ(5), u.sendIQ(new IQData()), u.sendIQ({})]);
        out(u.sendBytes([300, -1, "x", 65.7]));
        err(function () { u.sendBytes([]); });
        err(function () { u.sendBytes(7); });
        out(u.sendString("text\\u0000cut"));
        out([u.sendString("\\u0000x"), u.sendString(["a"])]);
        err(function () { u.sendString(""); });
        err(function () { u.sendString(); });
        out(u.close());
        out([u.sendIQ(block(3)), u.sendBytes([1]), u.sendString("x"), u.close()]);
        """, port)
    assert values(r) == [
        True, False, True, True,
        "ERR:Runtime Error UDPSocket::sendIQ( IQData , channel, format) invalid format ! 0=CF32 , 1=CS16",
        "ERR:Runtime Error UDPSocket::sendIQ( IQData , channel, format) invalid format ! 0=CF32 , 1=CS16",
        "ERR:Runtime Error UDPSocket::sendIQ( IQData ) needs IQData parameter",
        [False, False, False], True,
        "ERR:UDPSocket.writeBytes() error check parameters.", "ERR:UDPSocket.writeBytes() error check parameters.",
        True, [False, False],
        "ERR:UDPSocket.sendString() error check parameters.", "ERR:UDPSocket.sendString() error check parameters.",
        True, [False, False, False, True]]
    got = datagrams(receiver)
    assert len(got) == 5
    assert np.frombuffer(got[0], dtype="<i2").tolist() == [16383, 0, -32767, 0, 32767, 0, -32767, 0]
    ch0 = np.frombuffer(got[1], dtype="<i2")
    ch1 = np.frombuffer(got[2], dtype="<i2")
    assert ch0[0::2].tolist() == [0, 10922, 21844]     # channel -3 is channel 0
    assert len(ch1) == 6                               # channel 1 (its values: the native tests)
    assert got[3] == bytes([44, 255, 0, 65])
    assert got[4] == b"text"


def test_constructor_errors_and_a_host_name(receiver):
    port = receiver.getsockname()[1]
    r = run_ok(PRELUDE + """
        err(function () { new UDPSocket("127.0.0.1"); });
        err(function () { new UDPSocket(5, 9); });
        err(function () { new UDPSocket("127.0.0.1", 0); });
        err(function () { new UDPSocket("127.0.0.1", "x"); });
        try { UDPSocket("127.0.0.1", 9); out("no error"); } catch (e) { out(e instanceof TypeError); }
        var n = new UDPSocket("localhost", %d);
        out([n.sendIQ(block(3)), n.sendIQ(block(3), 0, 1), n.sendBytes([1]), n.sendString("x"), n.close()]);
        var w = new UDPSocket("127.0.0.1", %d + 65536, true);   // low 16 bits
        out(w.sendString("wrapped"));
        """ % (port, port))
    assert values(r) == [
        "ERR:Class UDPSocket : constructor expects arguments ",
        "ERR:Class UDPSocket : constructor expects a String as first argument",
        "ERR:Class UDPSocket : constructor expects a number as second argument",
        "ERR:Class UDPSocket : constructor expects a number as second argument",
        True,
        [False, False, False, False, True], True]
    assert "Error : UDP connection to localhost failed\n" in r.err
    assert datagrams(receiver) == [b"wrapped"]
