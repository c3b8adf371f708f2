#!/usr/bin/python3
"""How fast `tavex -c -w` still answers a static file (web server) and
GET /api/tasks (remote control) while crowds of slow clients hold
connections on both ports: 300 clients dripping a request head a byte a
second, 1,000 idle connections, and 15 bodies paced at 16 KiB per 8 s
sent in turn to each endpoint that takes a body (2 MiB declared, inside
every cap, and 10^12 declared). Each phase lasts `seconds` (default 20);
the probes run one after another from its third second on. Prints one
line per phase: "<phase>: static median X s, worst Y s; tasks median X s,
worst Y s". With a pattern (a Python regular expression), only the phases
whose name it matches run (the quiet one always, first), each `repeats`
times in a row, to look at some phases closely.
Loopback only. Run from the build folder:
    TAVEX_BIN=app/tavex /usr/bin/python3 ../bench/web/slow_clients.py [seconds [pattern [repeats]]]"""
import os
import re
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tests", "app", "remote"), os.path.join(HERE, "..", "..", "tests")]
from crowd import Crowd, Program, paced_head, probe, summary  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
ONLY = sys.argv[2] if len(sys.argv) > 2 else ""
REPEATS = int(sys.argv[3]) if len(sys.argv) > 3 else 1


def measure(prog, crowds, seconds):
    """Starts the crowds, waits 2 s, probes both servers side by side, stops."""
    started = [c() for c in crowds]
    try:
        time.sleep(2)
        results = {}
        n = max(4, int((seconds - 2) / 1.0))

        def run(name, port, uri):
            results[name] = probe(port, uri, n, every=0.5, timeout=30)

        threads = [threading.Thread(target=run, args=("static", prog.port, "/index.html")),
                   threading.Thread(target=run, args=("tasks", prog.control, "/api/tasks"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results
    finally:
        for c in started:
            c.stop()


def main():
    # Stopped from outside, the program goes too.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    with tempfile.TemporaryDirectory() as d:
        prog = Program(d)
        try:
            both = lambda kind, n, **kw: [lambda p=p: Crowd(p, kind, n, **kw) for p in (prog.port, prog.control)]
            phases = [
                ("quiet", []),
                ("300 drip clients on each port", both("drip", 300)),
                ("1000 idle connections on each port", both("idle", 1000)),
            ]
            for method, port, uri in (("POST", prog.port, "/api/endpoints"), ("POST", prog.port, "/page"),
                                      ("POST", prog.port, "/wf"), ("PUT", prog.port, "/up"),
                                      ("POST", prog.control, "/api/tasks"),
                                      ("PUT", prog.control, "/api/tasks?script_name=x.js")):
                for length in (2 * 1024 * 1024, 10 ** 12):
                    phases.append(("15 paced bodies (%d declared) to %s %s" % (length, method, uri),
                                   [lambda port=port, h=paced_head(method, uri, length): Crowd(port, "paced", 15,
                                                                                                head=h)]))
            phases = [p for p in phases if p[0] == "quiet" or re.search(ONLY, p[0])]
            phases = phases[:1] + [p for p in phases[1:] for _ in range(REPEATS)]
            for name, crowds in phases:
                r = measure(prog, crowds, SECONDS)
                failed = sum(1 for st in r["static"][0] + r["tasks"][0] if st != 200)
                print("%s: static %s; tasks %s%s" % (name, summary(r["static"][1]), summary(r["tasks"][1]),
                                                     "; %d probes not answered 200" % failed if failed else ""),
                      flush=True)
        finally:
            prog.close()


if __name__ == "__main__":
    main()
