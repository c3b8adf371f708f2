#!/usr/bin/python3
"""tavex's UDPSocket and TcpSocket beside the usual tools, all on loopback.

UDP: UDPSocket.sendIQ of 65536-sample blocks (CF32 and CS16) into a Python
sink, beside `iperf3 -u -l 32768 -b 0`; both rates are the sender's.
TCP: 100 MB through TcpSocket.writeSocket into a Python sink, beside socat
copying a 100 MB file into the same sink; the sink times from the accept to
the last byte. Every figure is the best of three runs.
Run from the build folder: /usr/bin/python3 ../bench/io/compare_links.py"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

TAVEX = os.path.abspath(os.environ.get("TAVEX_BIN", "app/tavex"))
TCP_BYTES = 100 << 20
UDP_BLOCKS = 2000


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_tavex(script, timeout=300):
    folder = tempfile.mkdtemp(prefix="tavex-bench-")
    try:
        with open(os.path.join(folder, "boot.js"), "w") as f:
            f.write(script)
        p = subprocess.run([TAVEX, "-f", "boot.js"], cwd=folder, capture_output=True, text=True, timeout=timeout)
        return [l.split("> ", 1)[1] for l in p.stdout.splitlines() if l.startswith("(boot:0)> ")]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class UdpSink:
    """A loopback UDP receiver bound before the sender starts (so no datagram
    meets a closed port), reading and counting on its own thread."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.bytes = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buf = bytearray(65536)
        while not self.stopped:
            try:
                self.bytes += self.sock.recv_into(buf)
            except socket.timeout:
                pass

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        self.sock.close()
        return self.bytes


def udp_tavex(fmt):
    sink = UdpSink()
    try:
        lines = run_tavex("""
            var n = 65536, iq = new IQData();
            iq.setLength(n, 1);
            var a = new Float32Array(2 * n);
            for (var i = 0; i < 2 * n; i++) a[i] = ((i * 37) %% 2000) / 1000 - 1;
            iq.setSamples(0, a);
            var u = new UDPSocket("127.0.0.1", %d), ok = 0, t0 = Date.now();
            for (var k = 0; k < %d; k++) if (u.sendIQ(iq, 0, %d)) ok++;
            print(JSON.stringify({ms: Date.now() - t0, ok: ok}));
            """ % (sink.port, UDP_BLOCKS, fmt))
    finally:
        received = sink.stop()
    r = json.loads(lines[-1])
    width = 8 if fmt == 0 else 4
    per = 4096 if fmt == 0 else 8192
    secs = r["ms"] / 1000.0
    total = UDP_BLOCKS * 65536 * width
    return total / secs / 1e6, UDP_BLOCKS * 65536 / per / secs, r["ok"], 100.0 * received / total


def udp_iperf3():
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-p", str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):  # until the server listens
            p = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-u", "-l", "32768", "-b", "0", "-t",
                                "3", "-J"], capture_output=True, text=True, timeout=60)
            d = json.loads(p.stdout or "{}")
            if "end" in d and "sum" in d["end"]:
                s = d["end"]["sum"]
                return s["bytes"] / s["seconds"] / 1e6, s["packets"] / s["seconds"], 100.0 - s.get("lost_percent", 0)
            time.sleep(0.1)
        return float("nan"), float("nan"), 0.0
    finally:
        server.terminate()
        server.wait(30)


class TcpSink:
    """Accepts one connection, reads TCP_BYTES, answers OK; times the transfer."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.seconds = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(120)
        conn, _ = self.sock.accept()
        t0 = time.monotonic()
        buf = bytearray(1 << 20)
        got = 0
        conn.settimeout(120)
        while got < TCP_BYTES:
            n = conn.recv_into(buf)
            if not n:
                break
            got += n
        self.seconds = time.monotonic() - t0 if got >= TCP_BYTES else None
        try:
            conn.sendall(b"OK")
        except OSError:
            pass
        conn.close()
        self.sock.close()

    def mbps(self):
        self.thread.join(180)
        return TCP_BYTES / self.seconds / 1e6 if self.seconds else 0.0


def tcp_tavex():
    sink = TcpSink()
    run_tavex("""
        var a = [];
        for (var i = 0; i < 65536; i++) a.push(String.fromCharCode(33 + i %% 90));
        var s = a.join(""), t = new TcpSocket("bench");
        t.open("127.0.0.1", %d);
        for (var k = 0; k < %d; k++) t.writeSocket(s);
        print(t.readSocket());
        """ % (sink.port, TCP_BYTES // 65536))
    return sink.mbps()


def tcp_socat(path, block=None):
    sink = TcpSink()
    subprocess.run(["socat", "-u"] + (["-b", str(block)] if block else []) +
                   ["FILE:" + path, "TCP:127.0.0.1:%d" % sink.port], timeout=120,
                   stderr=subprocess.DEVNULL)
    return sink.mbps()


def best(f, n=3):
    return max((f() for _ in range(n)), key=lambda r: r if isinstance(r, float) else r[0])


def main():
    benchlib.print_peers(benchlib.package_version("iperf3"), benchlib.package_version("socat"))
    print("machine load at start: %s" % open("/proc/loadavg").read().strip())
    cf32 = best(lambda: udp_tavex(0))
    cs16 = best(lambda: udp_tavex(1))
    ip = best(udp_iperf3)
    for name, r in (("CF32", cf32), ("CS16", cs16)):
        print("UDP  tavex sendIQ %s : %8.1f MB/s %9.0f datagrams/s (%d of %d blocks sent, %.0f %% received)"
              % (name, r[0], r[1], r[2], UDP_BLOCKS, r[3]))
    print("UDP  iperf3 -l 32768   : %8.1f MB/s %9.0f datagrams/s (%.0f %% received)" % ip)
    print("UDP  CF32 / iperf3     : %5.0f %% (datagrams/s %5.0f %%)" % (100 * cf32[0] / ip[0], 100 * cf32[1] / ip[1]))
    # A CS16 datagram carries twice the samples of a CF32 one in the same 32768 bytes.
    print("UDP  CS16 / iperf3     : %5.0f %% (datagrams/s %5.0f %%)" % (100 * cs16[0] / ip[0], 100 * cs16[1] / ip[1]))
    folder = tempfile.mkdtemp(prefix="tavex-bench-")
    try:
        path = os.path.join(folder, "100MB.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(TCP_BYTES))
        socat = best(lambda: tcp_socat(path))
        socat64 = best(lambda: tcp_socat(path, 65536))
        tav = best(tcp_tavex)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("TCP  tavex writeSocket : %8.1f MB/s" % tav)
    print("TCP  socat file -> TCP : %8.1f MB/s (its default 8 KiB blocks)" % socat)
    print("TCP  socat -b 65536    : %8.1f MB/s" % socat64)
    print("TCP  tavex / socat     : %5.0f %% (%.0f %% of socat -b 65536)" % (100 * tav / socat, 100 * tav / socat64))


if __name__ == "__main__":
    main()
