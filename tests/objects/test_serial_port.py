"""SerialPort on a pseudo-terminal pair made by socat: tavex holds one end,
the test plays the device at the other."""
import os
import select
import shutil
import subprocess
import tempfile
import termios
import textwrap
import threading
import time

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, TAVEX, run_ok, values, wait_until

PRELUDE = OUT_JS + ERR_TEXT_JS


@pytest.fixture
def line():
    """(tavex's end, the device's end): two linked raw ptys, gone afterwards."""
    folder = tempfile.mkdtemp(prefix="tavex-serial-")
    a, b = os.path.join(folder, "A"), os.path.join(folder, "B")
    socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: os.path.exists(a) and os.path.exists(b), 10), "socat made no ptys"
        yield a, b
    finally:
        socat.terminate()
        socat.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


class Device:
    """The device's end of the line, raw, every wait bounded."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.pending = b""

    def close(self):
        os.close(self.fd)

    def read(self, n, timeout=20.0, pause=0.0):
        """Exactly n bytes (fewer when the time runs out)."""
        deadline = time.monotonic() + timeout
        got = self.pending
        while len(got) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            try:
                got += os.read(self.fd, min(4096, n - len(got)))
            except BlockingIOError:
                continue
            if pause:
                time.sleep(pause)
        self.pending = got[n:]
        return got[:n]

    def expect(self, data, timeout=20.0):
        got = self.read(len(data), timeout)
        assert got == data
        return got

    def write(self, data):
        done = 0
        while done < len(data):
            select.select([], [self.fd], [], 5)
            try:
                done += os.write(self.fd, data[done:])
            except BlockingIOError:
                pass


class Tavex:
    """tavex running a script in the background; finish() bounds its end."""

    def __init__(self, script, args=None):
        self.folder = tempfile.mkdtemp(prefix="tavex-")
        with open(os.path.join(self.folder, "boot.js"), "w") as f:
            f.write(PRELUDE + textwrap.dedent(script))
        cmd = [TAVEX, "-f", "boot.js"] + (["--args", args] if args else [])
        self.proc = subprocess.Popen(cmd, cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, timeout=60):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.communicate()
            shutil.rmtree(self.folder, ignore_errors=True)
        assert self.proc.returncode == 0, err
        self.out, self.err = out, err
        return [l[len("(boot:0)> "):] for l in out.splitlines() if l.startswith("(boot:0)> ")]


def test_text_and_bytes_go_both_ways(line):
    a, b = line
    dev = Device(b)
    t = Tavex("""
        var p = new SerialPort("line");
        out(p.open(argv(0)));
        out(p.writePort("hello"));
        out(p.writeBytes([321, 0, 255, -1, 300, "x", 65.9]));
        out(p.readPort());                                   // a NUL ends the text
        out(p.writePort("next"));
        out(Array.prototype.slice.call(p.readBytes()));      // every byte
        out(p.writePort("next"));
        var w = p.readInt16();                               // 5 bytes: 2 elements
        out([w instanceof Uint16Array, w.length, w[0], w[1]]);
        out(p.writePort(""));
        out(p.writePort("\\u0000x"));
        out(p.writePort("PI\\u0000X"));                      // none of it goes
        out(p.writePort("ok"));
        // The device answers once it has "ok": a pty closed at once may
        // lose what the line has not carried yet.
        for (var i = 0; i < 60 && p.readPort() == ""; i++) {}
        err(function () { p.writeBytes([]); });
        err(function () { p.writeBytes(5); });
        err(function () { p.writePort(5); });
        out(p.hasData());
        out(p.getLastErrorMsg());
        out(p.close());
        out([p.hasData(), p.readPort(), p.readBytes(), p.readInt16(), p.writePort("x"), p.writeBytes([1])]);
        """, args=a)
    try:
        dev.expect(b"hello" + bytes([65, 0, 255, 255, 44, 0, 65]))
        dev.write(b"a\x00bc")
        dev.expect(b"next")
        dev.write(b"a\x00bc")
        dev.expect(b"next")
        dev.write(bytes([1, 2, 3, 4, 5]))
        dev.expect(b"ok")
        dev.write(b"k")
        lines = t.finish()
    finally:
        dev.close()
    le = lambda lo, hi: lo | (hi << 8)
    assert [l if l.startswith("ERR:") else __import__("json").loads(l) for l in lines] == [
        True, True, True, "a", True, [97, 0, 98, 99], True, [True, 2, le(1, 2), le(3, 4)], False, False,
        False, True,
        "ERR:SerialPort.writeBytes() error check parameters.",
        "ERR:SerialPort.writeBytes() error check parameters.",
        "ERR:TypeError:string required, found number (stack index 0)",
        False, "", True, [False, "", "", "", False, False]]
    assert t.err.count("SerialPort::writePort() text of") == 2
    assert "SerialPort::writePort() text of 4 bytes holds a NUL at byte 2: not sent\n" in t.err


@pytest.mark.parametrize("speed, expect", [(None, termios.B9600), (19200, termios.B19200),
                                           (57600, termios.B57600)])
def test_speeds_are_read_back_from_the_line(line, speed, expect):
    a, b = line
    dev = Device(b)
    t = Tavex("""
        var p = new SerialPort("line");
        out(%s);
        p.writePort("opened");
        out(p.readPort());
        """ % ("p.open(argv(0))" if speed is None else "p.open(argv(0), %d)" % speed), args=a)
    try:
        dev.expect(b"opened")
        fd = os.open(a, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attrs = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        dev.write(b"done")
        assert t.finish() == ["true", '"done"']
    finally:
        dev.close()
    assert attrs[4] == expect and attrs[5] == expect
    assert attrs[2] & termios.CSIZE == termios.CS8
    assert attrs[2] & (termios.PARENB | termios.CSTOPB) == 0
    assert attrs[3] & (termios.ICANON | termios.ECHO | termios.ISIG) == 0


def test_open_checks_and_reopening(line):
    a, _ = line
    r = run_ok(PRELUDE + """
        var p = new SerialPort("line");
        err(function () { p.open(argv(0), 14400); });
        err(function () { p.open(); });
        err(function () { p.open(5); });
        err(function () { p.open(argv(0), "9600"); });
        out(p.open(argv(0) + "-missing"));
        out(p.open(argv(0)));
        out(p.open(argv(0)));
        out(p.close());
        out(p.close());
        out(p.open(argv(0), 57600));
        out(p.close());
        var bare = new SerialPort();
        out([bare.open(argv(0)), bare.close(), bare.hasData(), bare.readPort(), bare.readBytes(),
             bare.readInt16(), bare.writePort("x"), bare.writeBytes([1]), bare.getLastErrorMsg()]);
        """, args=a)
    assert values(r) == [
        "ERR:SerialPort::open() Speed parameter not valid (1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
        "115200, 230400, 460800)",
        "ERR:SerialPort::open() error check parameters.",
        "ERR:TypeError:string required, found number (stack index 0)",
        "ERR:TypeError:number required, found string (stack index 1)",
        False, True, False, True, True, True, True,
        [False, False, False, False, False, False, None, None, None]]  # undefined in an array
    assert "SerialPort.open() : Error 2 / No such file or directory" in r.err


def test_close_returns_while_the_reader_waits_for_room(line):
    a, b = line
    dev = Device(b)
    t = Tavex("""
        var p = new SerialPort("line");
        out(p.open(argv(0)));
        p.writePort("go");
        out(p.readPort());         // the device's first chunk
        p.writePort("more");
        // Nothing is read from here: the device keeps sending.
        for (var i = 0; i < 500 && !p.hasData(); i++) sleep(10);
        sleep(1500);
        out(p.hasData());
        out(p.close());
        out([p.hasData(), p.readPort()]);
        """, args=a)
    try:
        dev.expect(b"go")
        dev.write(b"first")
        dev.expect(b"more")
        for _ in range(40):  # far more than ten chunks
            dev.write(b"y" * 1024)
            time.sleep(0.005)
        lines = t.finish(timeout=60)
    finally:
        dev.close()
    assert lines == ["true", '"first"', "true", "true", '[false,""]']


def test_a_megabyte_to_a_slow_reader_arrives_whole_and_in_order(line):
    a, b = line
    dev = Device(b)
    t = Tavex("""
        var p = new SerialPort("line");
        out(p.open(argv(0), 460800));
        // Chunk k, byte i: 33 + (7 i + k) mod 90, which is big[i + 13 k mod 90] (13 * 7 = 1 mod 90).
        var a = [];
        for (var j = 0; j < 65536 + 90; j++) a.push(String.fromCharCode(33 + (7 * j) % 90));
        var big = a.join("");
        for (var k = 0; k < 16; k++) out(p.writePort(big.substr((13 * k) % 90, 65536)));
        out(p.readPort());
        out(p.close());
        """, args=a)
    try:
        expect = b"".join(bytes(33 + (i * 7 + k) % 90 for i in range(65536)) for k in range(16))
        got = dev.read(len(expect), timeout=120, pause=0.0005)
        assert len(got) == len(expect)
        assert got == expect
        dev.write(b"OK")
        lines = t.finish(timeout=120)
    finally:
        dev.close()
    assert lines == ["true"] + ["true"] * 16 + ['"OK"', "true"]


@pytest.mark.parametrize("read", ["readPort", "readBytes", "readInt16"])
def test_a_task_killed_in_a_read_ends(line, read):
    a, _ = line
    r = run_ok(PRELUDE + """
        var t = createTask("child.js", argv(0));
        function state() {
            var s = System.ps().filter(function (d) { return d.tid === t; });
            return s.length ? s[0].task_state : -1;
        }
        for (var i = 0; i < 2000 && state() !== 3; i++) sleep(10);
        out(state());                      // waiting
        var t0 = Date.now();
        out(System.kill(t));
        waitTask(t);
        out([isTaskRunning(t), Date.now() - t0 < 2000]);
        """, args=a, files={"child.js": """
        var p = new SerialPort("line");
        p.open(argv(0));
        print("value " + p.%s());
        """ % read})
    assert values(r) == [3, True, [False, True]]
    assert "] killed\n" in r.err
    assert "value" not in r.out
