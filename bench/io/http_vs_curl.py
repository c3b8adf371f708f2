#!/usr/bin/python3
"""1000 IO.HTTPGet calls on 200,000-byte bodies in one task, beside one curl
run fetching the same 1000 URLs from the same loopback server.

Usage (from the build folder): /usr/bin/python3 ../bench/io/http_vs_curl.py [--tavex PATH] [--count N]
"""
import argparse
import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "..", "tests", "js", "peers", "http_peer.py")
SIZE = 200000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavex", default=os.path.join(os.getcwd(), "app", "tavex"))
    ap.add_argument("--count", type=int, default=1000)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavex-bench-") as d:
        port_file = os.path.join(d, "port")
        peer = subprocess.Popen(["/usr/bin/python3", PEER, port_file], stdin=subprocess.PIPE)
        try:
            while not os.path.exists(port_file):
                time.sleep(0.02)
            url = "http://127.0.0.1:%s/size/%d" % (open(port_file).read().strip(), SIZE)
            with open(os.path.join(d, "boot.js"), "w") as f:
                f.write("""
                    var t0 = timestamp(), bytes = 0;
                    for (var i = 0; i < %d; i++) bytes += IO.HTTPGet(%r).length - 1;
                    print("RESULT " + (timestamp() - t0) + " " + bytes);
                """ % (a.count, url))
            out = subprocess.run([a.tavex, "-f", "boot.js"], cwd=d, capture_output=True, text=True).stdout
            line = [l for l in out.splitlines() if "RESULT" in l][0].split()
            tavex_ms, got = float(line[-2]), int(line[-1])
            assert got == SIZE * a.count, got
            cfg = os.path.join(d, "curl.cfg")
            with open(cfg, "w") as f:
                for _ in range(a.count):
                    f.write('url = "%s"\noutput = "/dev/null"\n' % url)
            t0 = time.monotonic()
            subprocess.run(["curl", "-s", "-4", "-K", cfg], check=True)
            curl_ms = (time.monotonic() - t0) * 1000
        finally:
            peer.stdin.close()
            peer.wait(10)
    print("tavex IO.HTTPGet: %.0f ms for %d x %d bytes" % (tavex_ms, a.count, SIZE))
    print("curl:             %.0f ms" % curl_ms)
    print("ratio tavex/curl: %.2f" % (tavex_ms / curl_ms))


if __name__ == "__main__":
    main()
