"""Raw CF32 fan-out over loopback HTTP: 1 and 10 curl clients of a stream
fed in real time by a null receiver at 2.4 and 10 MS/s, beside the iperf3
loopback ceiling. Run from the build folder:

    /usr/bin/python3 ../bench/web/stream_fanout.py [seconds]

Per client: delivered MB/s and the blocks it missed (samples the source made
over the transfer minus those delivered, in 10 ms blocks).

Then a burst: 50 GETs at once on the receiver's stream (10 served, 40
refused by the pool), in blocks of 10 and 200 ms; per served client, the
blocks it missed, counted from the block numbers it received."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system", "web"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402
from webharness import Harness, burst  # noqa: E402

HARNESS = os.path.abspath("tests/system/web/tavex_web_harness")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def iperf3(parallel, seconds):
    port = free_port()
    srv = subprocess.Popen(["iperf3", "-s", "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):  # until the server listens
            out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P",
                                  str(parallel), "-J"], capture_output=True, timeout=seconds + 30)
            d = json.loads(out.stdout or b"{}")
            if "end" in d and "sum_received" in d["end"]:
                return d["end"]["sum_received"]["bits_per_second"] / 8e6
            time.sleep(0.1)
        return float("nan")
    finally:
        srv.terminate()
        srv.wait(timeout=30)


def fanout(rate, clients, seconds):
    with tempfile.TemporaryDirectory() as root:
        h = Harness(root, HARNESS, rate)
        try:
            procs = [subprocess.Popen(["curl", "-N", "-s", "-o", "/dev/null", "-m", str(seconds), "-w",
                                       "%{size_download} %{time_starttransfer} %{time_total}",
                                       "http://127.0.0.1:%d/hub" % h.port], stdout=subprocess.PIPE)
                     for _ in range(clients)]
            rows = []
            for p in procs:
                size, start, total = p.communicate(timeout=seconds + 30)[0].split()
                window = float(total) - float(start)
                made = rate * window
                got = int(size) / 8
                rows.append((int(size) / window / 1e6, max(0.0, (made - got) / (rate / 100))))
            return rows
        finally:
            h.close()


def burst_loss(rate, block_ms, seconds):
    with tempfile.TemporaryDirectory() as root:
        h = Harness(root, HARNESS, rate, hub_block_ms=block_ms)
        n = rate * block_ms // 1000
        try:
            served, refused = burst(h, "/hub", 50, seconds, 8 * n)
        finally:
            h.close()
    missed = []
    for heads in served:
        # The null receiver's sample s is (s mod 2^24, s div 2^24).
        blocks = [(int(re) + (int(im) << 24)) // n for re, im in (struct.unpack("<2f", x) for x in heads)]
        missed.append(blocks[-1] - blocks[0] + 1 - len(blocks) if blocks else 0)
    return len(served), len(refused), missed


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    benchlib.print_peers(benchlib.package_version("iperf3"), benchlib.package_version("curl"))
    print("iperf3 loopback: 1 stream %.0f MB/s, 10 streams %.0f MB/s" % (iperf3(1, seconds), iperf3(10, seconds)))
    for rate in (2400000, 10000000):
        for clients in (1, 10):
            rows = fanout(rate, clients, seconds)
            mb = [r[0] for r in rows]
            missed = [r[1] for r in rows]
            print("%5.1f MS/s (%.1f MB/s), %2d clients: per client %.1f..%.1f MB/s, missed blocks per client "
                  "%.0f..%.0f" % (rate / 1e6, rate * 8 / 1e6, clients, min(mb), max(mb), min(missed), max(missed)))
    for rate in (1000000, 2400000):
        for block_ms in (10, 200):
            served, refused, missed = burst_loss(rate, block_ms, seconds)
            print("%5.1f MS/s, burst of 50 in %3d ms blocks: %d served, %d refused, served clients missing blocks "
                  "%d, missed blocks per served client %d..%d" % (rate / 1e6, block_ms, served, refused,
                                                                  sum(1 for m in missed if m), min(missed or [0]),
                                                                  max(missed or [0])))


if __name__ == "__main__":
    main()
