#!/usr/bin/python3
"""Soak of the web-mode program of tests/system/web/test_web_mode.py: one
client per endpoint (catalogue GET and tune POST, channel stream, queue
stream with PUT uploads, page, websocket topic, waterfall status and its
newest image) for the given time. Prints the program's resident memory
every 30 s, then whether 15 page requests that each take 0.5 s run at once
(all 15 workers free). Run from the build folder:
    SOAPY_SDR_PLUGIN_PATH=tests/doubles/soapy_tavextest TAVEX_BIN=app/tavex \\
        /usr/bin/python3 ../bench/web/soak_web_mode.py [seconds]"""
import json
import os
import pathlib
import sys
import tempfile
import threading
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent.parent / "tests" / "system" / "web"), str(HERE.parent.parent / "tests")]
import websocket  # noqa: E402
from test_web_mode import WebProgram  # noqa: E402
from webharness import record  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 600


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        prog = WebProgram(tmp)
        try:
            prog.wait_line("READY")
            base = "http://127.0.0.1:%d" % prog.port
            stop = time.monotonic() + SECONDS
            counts = {}
            errors = {}

            def loop(name, f):
                while time.monotonic() < stop:
                    try:
                        f()
                        counts[name] = counts.get(name, 0) + 1
                    except Exception as e:  # a soak reports, it does not stop
                        errors[name] = repr(e)
                        time.sleep(0.1)

            def get(uri, n=None):
                with urllib.request.urlopen(base + uri, timeout=10) as r:
                    return r.read(n) if n else r.read()

            def catalogue():
                cat = json.loads(get("/api/endpoints"))
                data = ("uuid=%s&action=tune&freq=101000000" % cat[0]["uuid"]).encode()
                urllib.request.urlopen(base + "/api/endpoints", data=data, timeout=10).read()

            def upload():
                req = urllib.request.Request(base + "/upload", data=record(b"\0" * 64), method="PUT")
                urllib.request.urlopen(req, timeout=10).read()

            def waterfall():
                s = json.loads(get("/waterfall"))
                if s["images"]:
                    get(s["images"][-1]["file"])

            def topic():
                ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % prog.port, timeout=10)
                ws.recv_data()
                for _ in range(50):
                    ws.send_binary(b"d")
                    ws.recv_data()
                    time.sleep(0.02)
                ws.close()

            clients = {"catalogue": catalogue, "ddc": lambda: get("/ddc", 200000), "queue": lambda: get("/queue", 64),
                       "upload": upload, "page": lambda: get("/page?x=1"), "topic": topic, "waterfall": waterfall}
            threads = [threading.Thread(target=loop, args=kv) for kv in clients.items()]
            for t in threads:
                t.start()
            t0 = time.monotonic()
            while time.monotonic() < stop:
                print("t=%4ds rss %7d KiB" % (time.monotonic() - t0, rss_kib(prog.proc.pid)), flush=True)
                time.sleep(min(30, max(0.1, stop - time.monotonic())))
            for t in threads:
                t.join(60)
            print("t=%4ds rss %7d KiB (clients stopped)" % (time.monotonic() - t0, rss_kib(prog.proc.pid)))
            print("requests:", json.dumps(counts, sort_keys=True))
            print("errors:", json.dumps(errors, sort_keys=True))

            results = []

            def one():
                t = time.monotonic()
                get("/slow")
                results.append(time.monotonic() - t)
            t1 = time.monotonic()
            ts = [threading.Thread(target=one) for _ in range(15)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(30)
            took = time.monotonic() - t1
            print("15 parallel 0.5 s page requests: %d answered in %.3f s (all workers free: %s)" %
                  (len(results), took, len(results) == 15 and took < 0.95))
        finally:
            prog.close()


if __name__ == "__main__":
    main()
