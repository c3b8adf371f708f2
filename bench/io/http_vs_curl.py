#!/usr/bin/python3
"""1000 IO.HTTPGet calls on 200,000-byte bodies in one task, beside one curl
run fetching the same 1000 URLs from the same loopback server.

Neither side counts its process start: the script times its loop
(timestamp(), ms), curl's figure is the sum of its transfers' own times
(-w %{time_total}). Each is the best of --repeat runs.

Usage (from the build folder): /usr/bin/python3 ../bench/io/http_vs_curl.py [--tavex PATH] [--count N]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402

PEER = os.path.join(HERE, "..", "..", "tests", "js", "peers", "http_peer.py")
SIZE = 200000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavex", default=os.path.join(os.getcwd(), "app", "tavex"))
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=benchlib.REPETITIONS)
    a = ap.parse_args()
    benchlib.print_peers(benchlib.package_version("curl"))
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
            cfg = os.path.join(d, "curl.cfg")
            with open(cfg, "w") as f:
                for _ in range(a.count):
                    f.write('url = "%s"\noutput = "/dev/null"\nwrite-out = "%%{size_download} %%{time_total}\\n"\n'
                            % url)
            tavex_ms, curl_ms = [], []
            for _ in range(a.repeat):
                out = subprocess.run([a.tavex, "-f", "boot.js"], cwd=d, capture_output=True, text=True).stdout
                line = [l for l in out.splitlines() if "RESULT" in l][0].split()
                got = int(line[-1])
                assert got == SIZE * a.count, got
                tavex_ms.append(float(line[-2]))
                out = subprocess.run(["curl", "-s", "-4", "-K", cfg], check=True, capture_output=True, text=True)
                transfers = [l.split() for l in out.stdout.splitlines()]
                assert sum(int(size) for size, _ in transfers) == SIZE * a.count, out.stdout[-200:]
                curl_ms.append(sum(float(t) for _, t in transfers) * 1000)
        finally:
            peer.stdin.close()
            peer.wait(10)
    print("tavex IO.HTTPGet: %.0f ms for %d x %d bytes (best of %d)" % (min(tavex_ms), a.count, SIZE, a.repeat))
    print("curl:             %.0f ms (best of %d, sum of its transfer times)" % (min(curl_ms), a.repeat))
    print("ratio tavex/curl time: %.2f" % (min(tavex_ms) / min(curl_ms)))


if __name__ == "__main__":
    main()
