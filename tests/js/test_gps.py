"""The GPS receiver end to end: tavex reads NMEA sentences from a pseudo-
terminal that the test writes, and scripts see the fix through System."""
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import threading
import time

from tavexrun import OUT_JS, TAVEX, run_ok, values


def nmea(body, crlf=True):
    """One sentence with its checksum: XOR of the bytes between '$' and '*'."""
    x = 0
    for c in body.encode():
        x ^= c
    return "$%s*%02X%s" % (body, x, "\r\n" if crlf else "\n")


RMC = nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,020424,003.1,W")


def gga(alt, quality=1, time="123519"):
    return nmea("GPGGA,%s,4807.038,N,01131.000,E,%d,08,0.9,%s,M,46.9,M,," % (time, quality, alt))


class Pty:
    """A pseudo-terminal for the GPS; the master side's echo is read all the
    time, as a device would have it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.closed = False
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        while not self.closed:
            try:
                if not os.read(self.master, 4096):
                    return
            except OSError:
                return

    def send(self, text):
        os.write(self.master, text.encode())

    def close(self):
        self.closed = True
        os.close(self.slave)
        os.close(self.master)


class Tavex:
    """tavex running a script, its output lines collected as they come."""

    def __init__(self, script, options):
        self.folder = tempfile.mkdtemp(prefix="tavex-gps-")
        with open(os.path.join(self.folder, "boot.js"), "w") as f:
            f.write(OUT_JS + textwrap.dedent(script))
        self.proc = subprocess.Popen([TAVEX, "-f", "boot.js"] + options, cwd=self.folder,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = []
        self.err = []
        self.pos = 0  # lines before it are matched already
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self._collect, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.threads:
            t.start()

    def _collect(self, stream, into):
        for line in stream:
            with self.cond:
                into.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pred, timeout=10.0):
        """Index of the next output line matching pred, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(self.pos, len(self.out)):
                    if pred(self.out[i]):
                        self.pos = i + 1
                        return i
                left = deadline - time.monotonic()
                assert left > 0, "no such line in:\n" + "\n".join(self.out) + "\n" + "\n".join(self.err)
                self.cond.wait(left)

    def wait_count(self, line, n, timeout=10.0):
        """Waits until line was printed n times, anywhere."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.out.count(line) < n:
                left = deadline - time.monotonic()
                assert left > 0, "%r not printed %d times in:\n%s" % (line, n, "\n".join(self.out))
                self.cond.wait(left)

    def wait_state(self, pred, timeout=10.0):
        """The first state line that pred accepts, as a dict."""
        i = self.wait_line(lambda l: l.startswith("(boot:0)> STATE ") and pred(json.loads(l[16:])), timeout)
        return json.loads(self.out[i][16:])

    def finish(self, timeout=20):
        try:
            rc = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for t in self.threads:
                t.join(5)
            shutil.rmtree(self.folder, ignore_errors=True)
        return rc


# Prints the GPS state whenever it changes; GPSConnect to the second pty when
# the altitude reads 777; ends when it reads 999.
WATCH = """
var prev = "", switched = false;
out(["refused", System.GPSConnect("%(second)s", 115200)]);
for (var i = 0; i < 1200; i++) {
    var g = System.GPSInfos();
    if (g.fix !== undefined) {
        var s = JSON.stringify({avail: System.GPSAvail(), valid: System.GPSValidNMEA(), fix: g.fix,
            lat: g.latitude_N, lon: g.longitude_E, alt: g.altitude_m, speed: g.speed_kmh,
            angle: g.travel_angle_north, ts: g.gps_timestamp,
            keys: Object.keys(g).join(",")});
        if (s !== prev) { print("STATE " + s); prev = s; }
        if (g.altitude_m === 777 && !switched) {
            switched = true;
            out(["connect", System.GPSConnect("%(second)s", 9600)]);
        }
        if (g.altitude_m === 999) break;
    }
    sleep(25);
}
out(["end", i]);
"""


def test_receiver_from_the_command_line_then_replaced_by_a_script():
    first, second = Pty(), Pty()
    t = Tavex(WATCH % {"second": second.path}, ["-g", first.path, "-b", "9600"])
    try:
        t.wait_line(lambda l: l == "[INFO] GPS device %s successfully opened, starting NMEA parser..." % first.path)
        # 115200 is refused and the receiver from -g stays.
        t.wait_line(lambda l: l == '(boot:0)> ["refused",true]')
        state = t.wait_state(lambda s: True)
        assert state["avail"] is True and state["valid"] is False and state["fix"] is False
        assert state["lat"] == 0 and state["ts"] == ""
        assert state["keys"] == ("fix,latitude_N,longitude_E,altitude_m,speed_kmh,travel_angle_north,"
                                 "system_time,sys_timestamp,gps_timestamp")

        first.send(RMC + gga("545.4"))
        state = t.wait_state(lambda s: s["fix"] and s["alt"] == 545.4 and s["valid"])
        assert abs(state["lat"] - 48.1173) < 1e-9
        assert abs(state["lon"] - (11 + 31 / 60)) < 1e-9
        assert abs(state["speed"] - 41.4848) < 1e-9
        assert state["angle"] == 84.4
        assert state["ts"] == "2024/04/02 12:35:19"
        t.wait_count("[INFO] GPS sends NMEA Frames, ok.", 1)

        # A GGA without checksum clears the valid flag until the next good chunk
        # (LF alone here; the blank line a CR LF makes has its own test).
        first.send("$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,1.0,M,46.9,M,,\n")
        state = t.wait_state(lambda s: not s["valid"])
        assert state["alt"] == 545.4 and state["fix"] is True
        first.send(gga("600.0", quality=2, time="123521"))
        state = t.wait_state(lambda s: s["valid"] and s["alt"] == 600.0)
        assert state["fix"] is True  # quality 2 keeps the lock
        assert state["ts"] == "2024/04/02 12:35:21"
        t.wait_count("[INFO] GPS sends NMEA Frames, ok.", 2)

        # The script replaces the receiver; the old line is now silent, in
        # canonical mode, and still stops at once.
        first.send(gga("777"))
        stopped = t.wait_line(lambda l: l == "[INFO] GPS device stopped")
        opened = t.wait_line(
            lambda l: l == "[INFO] GPS device %s successfully opened, starting NMEA parser..." % second.path)
        connected = t.wait_line(lambda l: l == '(boot:0)> ["connect",true]')
        assert stopped < opened < connected

        second.send(RMC + gga("999"))
        t.wait_line(lambda l: l.startswith('(boot:0)> ["end",'))
        assert t.finish() == 0
        # At exit the receiver is left as it is.
        assert t.out.count("[INFO] GPS device stopped") == 1
        assert t.out.count("[INFO] GPS sends NMEA Frames, ok.") == 3
    finally:
        if t.proc.poll() is None:
            t.proc.kill()
            t.finish()
        first.close()
        second.close()


def test_missing_device():
    folder = tempfile.mkdtemp(prefix="tavex-gps-")
    try:
        missing = os.path.join(folder, "no-such-tty")
        r = run_ok(OUT_JS + """
            out(System.GPSConnect("%s", 4800));
            out([System.GPSAvail(), System.GPSValidNMEA(), System.GPSInfos()]);
            """ % missing)
        assert values(r) == [False, [False, False, {}]]
        assert "\x1b[43m[ERROR]\x1b[0m GPS device %s: 2 from open: No such file or directory\n" % missing in r.err
        assert "[INFO] GPS device stopped" not in r.out
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_command_line_rate_refused_and_missing_device():
    pty = Pty()
    try:
        r = run_ok(OUT_JS + "out([System.GPSAvail(), System.GPSInfos()]);", options=["-g", pty.path, "-b", "115200"])
        assert values(r) == [[False, {}]]
        assert "void VMSystem::attachGPSDevice(char*, int) GPS baudrate [115200] not supported, ignored.\n" in r.err
        assert "[INFO] GPS device" not in r.out
    finally:
        pty.close()
    r = run_ok(OUT_JS + "out(System.GPSAvail());", options=["-g", "/dev/tavex-no-such-gps", "-b", "4800"])
    assert values(r) == [False]
    assert "\x1b[43m[ERROR]\x1b[0m GPS device /dev/tavex-no-such-gps: 2 from open: No such file or directory\n" \
        in r.err
