#!/usr/bin/python3
"""Pages per second of this build against another (the peer, e.g. last
round's), with 0, 100 and 1,000 descriptors open in a task: a page script
answering 2 KiB and a template page rendering 1.4 KiB, each through
wrk (2 threads, 10 connections: fewer than the 12 workers pages may hold,
so that none is refused) against the loopback web harness of each build. Both harnesses run side by side and take turns, round after round.
Each figure is the median of the rounds: pages per second, and the server
process's CPU time per page (user and system, less swayed by other load on
the machine); the ratios are ours over the peer's.

    /usr/bin/python3 bench/web/pages_lastround.py OUR_BUILD PEER_BUILD [SECONDS] [ROUNDS]

Each BUILD is a build folder holding tests/system/web/tavex_web_harness."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system", "web"))
from webharness import Harness, wait_for  # noqa: E402

LEVELS = (0, 100, 1000)
PAGE = 'sendResponse("' + "x" * 2048 + '");\n'
TEMPLATE = "{% for i in range(40) %}<p>{{ name }} number {{ i }} of the list</p>\n{% endfor %}"
HOLDER = ('var held = [];\nfor (var i = 0; i < %d; i++) held.push(new UDPSocket("127.0.0.1", 9));\n'
          'while (true) sleep(1000);\n')


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, seconds, pid):
    """(pages per second, server CPU microseconds per page)"""
    cpu = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t2", "-c10", "-d%ds" % seconds, url], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    cpu = cpu_seconds(pid) - cpu
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    count = int(re.search(r"(\d+) requests in", out).group(1))
    for bad in re.findall(r"Non-2xx.*|Socket errors:.*", out):
        print("  wrk on %s: %s" % (url, bad), file=sys.stderr)
    return rate, cpu * 1e6 / max(count, 1)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Side:
    def __init__(self, name, build, root):
        self.name = name
        exe = os.path.join(os.path.abspath(build), "tests", "system", "web", "tavex_web_harness")
        self.h = Harness(root, exe=exe)
        self.h.ask("pages " + root, "pages")
        self.h.ask("page /page page.js", "page")
        self.h.ask("template /tpl " + os.path.join(root, "tpl"), "template")
        self.base = "http://127.0.0.1:%d" % self.h.port
        self.opened = 0
        self.rates = {}

    def hold(self, root, total):
        """Opens descriptors in a task until `total` more than at the start."""
        extra = total - self.opened
        if extra <= 0:
            return
        path = os.path.join(root, "hold%d.js" % total)
        with open(path, "w") as f:
            f.write(HOLDER % extra)
        before = descriptors(self.h.proc.pid)
        self.h.task(path)
        wait_for(lambda: descriptors(self.h.proc.pid) >= before + extra, timeout=30,
                 what="%d descriptors in %s" % (extra, self.name))
        self.opened = total


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ours, peer = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "page.js"), "w") as f:
            f.write(PAGE)
        os.mkdir(os.path.join(root, "tpl"))
        with open(os.path.join(root, "tpl", "list.tpl"), "w") as f:
            f.write(TEMPLATE)
        sides = [Side("ours", ours, root), Side("peer", peer, root)]
        try:
            for s in sides:
                for uri in ("/page", "/tpl/list"):
                    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                        s.base + uri], capture_output=True, text=True, timeout=30).stdout
                    print("%s %s: %s" % (s.name, uri, r))
            print("wrk -t2 -c10, %d s per run, median of %d rounds; %d cores, shared" %
                  (seconds, rounds, os.cpu_count()))
            for level in LEVELS:
                for s in sides:
                    s.hold(root, level)
                for uri in ("/page", "/tpl/list"):
                    for s in sides:
                        s.rates[(level, uri)] = []
                    for i in range(rounds):
                        # Who goes first alternates.
                        for s in (sides if i % 2 == 0 else sides[::-1]):
                            s.rates[(level, uri)].append(wrk(s.base + uri, seconds, s.h.proc.pid))
                            time.sleep(0.5)
                    rate = [statistics.median(r for r, _ in s.rates[(level, uri)]) for s in sides]
                    cpu = [statistics.median(c for _, c in s.rates[(level, uri)]) for s in sides]
                    print("%4d descriptors %-10s pages/s ours %6.0f peer %6.0f ratio %.2f | CPU us/page ours %5.0f "
                          "peer %5.0f ratio %.2f" % (level, uri, rate[0], rate[1], rate[0] / rate[1], cpu[0], cpu[1],
                                                     cpu[0] / cpu[1]), flush=True)
        finally:
            for s in sides:
                s.h.close()


if __name__ == "__main__":
    main()
