"""IQ uploads under wrk: PUTs of one 1 MiB CF32 record each into a queue that
a stream's idle runner drains, beside wrk GETs of a static file of the same size
from the same server. Run from the build folder:

    /usr/bin/python3 ../bench/web/upload_wrk.py [seconds]"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system", "web"))
from webharness import Harness, StreamClient, put, record, wait_for  # noqa: E402

HARNESS = os.path.abspath("tests/system/web/tavex_web_harness")
LUA = """
local f = io.open("%s", "rb")
wrk.method = "PUT"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
"""


def wrk(url, seconds, script=None):
    cmd = ["wrk", "-t2", "-c8", "-d%ds" % seconds] + (["-s", script] if script else []) + [url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rps, int(bad.group(1)) if bad else 0


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as root:
        rec = record(b"\0" * (8 * 131072), text='{"bench":1}')
        with open(os.path.join(root, "record.bin"), "wb") as f:
            f.write(rec)
        with open(os.path.join(root, "static.bin"), "wb") as f:
            f.write(rec)
        with open(os.path.join(root, "put.lua"), "w") as f:
            f.write(LUA % os.path.join(root, "record.bin"))
        h = Harness(root, HARNESS)
        try:
            # A client starts the stream's runner; once it has gone, the
            # runner empties the queue every 10 ms.
            c = StreamClient(h, "/up-packets")
            c.head()
            c.close()
            # It is seen gone at a write: send it records until then.
            wait_for(lambda: put(h, "/upload", rec)[0] == 200 and h.state()["busy /up-packets"] == 0, 30,
                     "the stream client to go")
            base = "http://127.0.0.1:%d" % h.port
            up, up_bad = wrk(base + "/upload", seconds, os.path.join(root, "put.lua"))
            get, get_bad = wrk(base + "/static.bin", seconds)
        finally:
            h.close()
    mb = len(rec) / 1e6
    print("record %d bytes" % len(rec))
    print("uploads: %.0f records/s, %.1f MB/s (%d refused)" % (up, up * mb, up_bad))
    print("static GET: %.0f files/s, %.1f MB/s (%d refused)" % (get, get * mb, get_bad))
    print("uploads / static: %.2f" % (up / get if get else 0))


if __name__ == "__main__":
    main()
