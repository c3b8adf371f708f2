#!/usr/bin/python3
"""One subscriber of a script taking a burst of small messages at full speed.

A pyzmq XPUB that never drops (linger -1) sends 200,000 messages of 64
bytes over ipc and closes; the script takes them as they come and says how
many it took. Per program: the messages taken and the whole process's CPU
time, minor page faults and peak RSS (its rusage), the median of the runs,
which alternate between the programs. --old names an older build's tavex
to compare with (the same script and publisher).
Run from the build folder: /usr/bin/python3 ../bench/io/zmq_sub_burst.py --old /path/to/old/app/tavex"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import threading

import zmq

COUNT = 200000

SCRIPT = """
var s = new ZmqSocket("ZMQ_SUB", "%s");
print("ready");
var n = 0, quiet = 0;
while (quiet < 5) {
    var m = s.receiveString(false);
    if (m.length == 64) { n++; quiet = 0; continue; }
    if (n > 0) quiet++;
    sleep(100);
}
print("taken " + n);
"""


def run(program):
    folder = tempfile.mkdtemp(prefix="tavex-burst-")
    endpoint = "ipc://%s/pub.sock" % folder
    try:
        with open(os.path.join(folder, "boot.js"), "w") as f:
            f.write(SCRIPT % endpoint)
        ctx = zmq.Context()
        pub = ctx.socket(zmq.XPUB)
        pub.setsockopt(zmq.SNDHWM, 0)
        pub.setsockopt(zmq.LINGER, -1)
        pub.setsockopt(zmq.RCVTIMEO, 20000)
        pub.bind(endpoint)
        proc = subprocess.Popen([program, "-f", "boot.js"], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        out = []
        reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
        reader.start()
        assert pub.recv() == b"\x01"
        body = b"m" * 64
        for _ in range(COUNT):
            pub.send(body)
        pub.close()
        ctx.term()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        reader.join(5)
        taken = [l for l in out if "taken " in l]
        return {
            "taken": int(taken[0].split("taken ")[1]) if taken else -1,
            "cpu_s": usage.ru_utime + usage.ru_stime,
            "minflt": usage.ru_minflt,
            "maxrss_mib": usage.ru_maxrss / 1024.0,
        }
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--old", help="an older build's tavex to compare with")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    programs = {"tavex": os.path.abspath(os.environ.get("TAVEX_BIN", "app/tavex"))}
    if args.old:
        programs["old"] = os.path.abspath(args.old)
    results = {name: [] for name in programs}
    for _ in range(args.runs):
        for name, program in programs.items():
            results[name].append(run(program))
    for name, runs in results.items():
        print("%-6s taken %s of %d; CPU %.3f s, minor faults %d, peak RSS %.1f MiB (median of %d)" % (
            name, "/".join(str(r["taken"]) for r in runs), COUNT,
            statistics.median(r["cpu_s"] for r in runs), statistics.median(r["minflt"] for r in runs),
            statistics.median(r["maxrss_mib"] for r in runs), len(runs)))
    if args.old:
        ratio = statistics.median(r["cpu_s"] for r in results["tavex"]) / statistics.median(
            r["cpu_s"] for r in results["old"])
        print("CPU against the older build: %.2f" % ratio)


if __name__ == "__main__":
    main()
