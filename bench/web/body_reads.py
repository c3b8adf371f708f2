#!/usr/bin/python3
"""What the web core's reads of request bodies cost, in the server process's
CPU time (user and system) per request, this build against another (the
peer, e.g. eb7e1e3's): a page GET, form POSTs of 2 and 8 KiB whose body comes
with the head, and a chunked form POST of 1.9 MB (8 KiB chunks), each to the
same page script answering the length of its parameter "a", each request on
a fresh connection. Both programs run side by side and take turns, round
after round; each figure is the median of the rounds. Rows: each kind's CPU
per request on both sides and ours over the peer's; and each form's cost
over a page GET's, on both sides.

    /usr/bin/python3 bench/web/body_reads.py OUR_BUILD PEER_BUILD [ROUNDS]

Each BUILD is a build folder holding app/tavex."""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from tavexrun import free_port  # noqa: E402

PAGE = 'sendResponse("got " + getParameter("a").length);'
BOOT = 'System.setWebRoot("%s");\nvar w = new WebServer();\nw.addHandler("/len", "len.js");\nw.start();\n'
HEAD = b"Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def exchange(port, data):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    s.sendall(data)
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


def form(n):
    body = b"a=" + b"v" * (n - 2)
    return b"POST /len HTTP/1.1\r\n" + HEAD + b"Content-Length: %d\r\n\r\n" % len(body) + body, b"got %d" % (n - 2)


def chunked(n, chunk=8192):
    body = b"a=" + b"v" * (n - 2)
    out = [b"POST /len HTTP/1.1\r\n" + HEAD + b"Transfer-Encoding: chunked\r\n\r\n"]
    for i in range(0, len(body), chunk):
        part = body[i:i + chunk]
        out.append(b"%x\r\n%s\r\n" % (len(part), part))
    out.append(b"0\r\n\r\n")
    return b"".join(out), b"got %d" % (n - 2)


KINDS = [
    # name, request, expected reply end, requests per round
    ("page GET", (b"GET /len?a=xy HTTP/1.1\r\n" + HEAD + b"\r\n", b"got 2"), 1000),
    ("form POST 2 KiB", form(2048), 1000),
    ("form POST 8 KiB", form(8192), 1000),
    ("chunked POST 1.9 MB", chunked(1900000), 40),
]


class Server:
    def __init__(self, build, root):
        self.folder = tempfile.mkdtemp(dir=root)
        os.mkdir(os.path.join(self.folder, "www"))
        with open(os.path.join(self.folder, "boot.js"), "w") as f:
            f.write(BOOT % os.path.join(self.folder, "www"))
        with open(os.path.join(self.folder, "len.js"), "w") as f:
            f.write(PAGE)
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.join(build, "app", "tavex"), "-w", "-p", str(self.port), "-f",
                                      "boot.js"], cwd=self.folder, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                if exchange(self.port, KINDS[0][1][0]).endswith(b"got 2"):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("%s did not serve" % build)
            time.sleep(0.1)

    def cpu_per_request(self, request, reply, count):
        before = cpu_seconds(self.proc.pid)
        for _ in range(count):
            out = exchange(self.port, request)
            if not out.endswith(reply):
                raise RuntimeError("reply %r" % out[-200:])
        return (cpu_seconds(self.proc.pid) - before) / count

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)


def main():
    ours, peer = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as root:
        servers = {"ours": Server(ours, root), "peer": Server(peer, root)}
        try:
            figures = {(side, k[0]): [] for side in servers for k in KINDS}
            for _ in range(rounds):
                for name, (request, reply), count in KINDS:
                    for side, server in servers.items():
                        figures[(side, name)].append(server.cpu_per_request(request, reply, count))
        finally:
            for s in servers.values():
                s.close()
    med = {key: statistics.median(v) for key, v in figures.items()}
    print("CPU per request (median of %d rounds), ours %s, peer %s" % (rounds, ours, peer))
    for name, _, _ in KINDS:
        o, p = med[("ours", name)], med[("peer", name)]
        print("ROW %-22s ours %8.3f ms  peer %8.3f ms  ours/peer %.2f" % (name, o * 1e3, p * 1e3, o / p if p else 0))
    for name, _, _ in KINDS[1:3]:
        o = med[("ours", name)] / med[("ours", "page GET")]
        p = med[("peer", name)] / med[("peer", "page GET")]
        print("ROW %-22s over a page GET: ours %.2f  peer %.2f" % (name, o, p))


if __name__ == "__main__":
    main()
