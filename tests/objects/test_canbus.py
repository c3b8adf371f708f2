"""CanBus on the real kernel: without CAN, open says so and fails; the
argument errors and the answers of an unopened bus. Where a vcan interface
can be made, frames go to candump and come from cansend."""
import os
import subprocess

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def run(script, **kw):
    return run_script(PRELUDE + script, timeout=60, **kw)


def kernel_has_can():
    import socket
    try:
        socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW).close()
        return True
    except (OSError, AttributeError):
        return False


def test_without_can_open_fails_with_its_line():
    if kernel_has_can():
        pytest.skip("this kernel has CAN")
    r = run("""
        var c = new CanBus();
        out([c.open("vcan0"), c.open("can0"), c.close(), c.send(1, [1]), c.receive()]);
        """)
    assert r.rc == 0, r.err
    assert values(r) == [[False, False, True, False, {"send_to": 0, "data": []}]], r.out
    assert r.err.count("\33[43m[ERROR]\33[0m bool CanBus::openInterface(char*) : Cannot create CAN socket: "
                       "Address family not supported by protocol\n") == 2, r.err
    assert ("\33[43m[ERROR]\33[0m bool CanBus::send(uint32_t, uint8_t*, int) : Cannot write data to CAN socket: "
            "no socket is open (open() failed or was not called)\n") in r.err


def test_argument_errors():
    r = run("""
        var c = new CanBus();
        err(function () { new CanBus("can0"); });
        err(function () { c.open(); });
        err(function () { c.open(7); });
        err(function () { c.open(""); });
        err(function () { c.send(1); });
        err(function () { c.send(1, {}); });
        err(function () { c.send(); });
        out(CanBus.length);
        Duktape.fin(c)(c);
        err(function () { c.open("can0"); });
        out([c.send(1, [1]), c.receive(), c.close()]);
        """)
    assert r.rc == 0, r.err
    assert values(r) == [
        "ERR:CanBus() constructor error  - no parameters.",
        "ERR:CanBus.open( bus_name ) missing arguments",
        "ERR:CanBus.open( bus_name ) missing arguments",
        "ERR:CanBus.open( bus_name ) : bus cannot be empty",
        "ERR:CanBus.send(id , array) missing arguments",
        "ERR:CanBus.send(id , array) Array argument missing (wrong type)",
        "ERR:CanBus.send(id , array) missing arguments",
        0,
        "ERR:CanBus.open( bus_name ) internal error #0",
        [None, None, None],
    ], r.out


@pytest.fixture
def vcan():
    """A vcan interface of this test, where the machine lets us make one."""
    name = "tvx%d" % (os.getpid() % 100000)
    made = subprocess.run(["ip", "link", "add", "dev", name, "type", "vcan"], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no vcan interface can be made here: " + made.stderr.strip())
    try:
        subprocess.run(["ip", "link", "set", "up", name], check=True)
        yield name
    finally:
        subprocess.run(["ip", "link", "delete", name])


def test_frames_through_vcan_with_candump_and_cansend(vcan):
    dump = subprocess.Popen(["candump", "-L", vcan], stdout=subprocess.PIPE, text=True)
    try:
        # candump listens once a probe frame shows up in its output.
        subprocess.run(["cansend", vcan, "7FF#"], check=True)
        assert "7FF#" in dump.stdout.readline()
        r = run("""
            var c = new CanBus();
            out(c.open(argv(0)));
            out(c.send(291, [1, 2, 3]));
            out(c.send(0x80000000 + 0x1abc, [1, 2, 3, 4, 5, 6, 7, 8, 9]));
            System.exec({command: "/usr/bin/cansend", args: [argv(0), "12345678#0102"]});
            System.exec({command: "/usr/bin/cansend", args: [argv(0), "123#"]});
            out(c.receive());
            out(c.receive());
            out(c.close());
            """, args=vcan)
    finally:
        dump.terminate()
        out, _ = dump.communicate(timeout=30)
    assert values(r) == [True, True, True, {"send_to": -2147483648 + 0x12345678, "data": [1, 2]},
                         {"send_to": 0x123, "data": []}, True], r.out + r.err
    lines = [l.split()[-1] for l in out.splitlines()]
    assert lines[:2] == ["123#010203", "00001ABC#0102030405060708"]
