#!/usr/bin/python3
"""Receiver rates side by side. Run from the build folder:

    /usr/bin/python3 ../bench/radio/receivers.py [seconds]

1. SoapySDRUtil's RX rate test and bench_soapy_stream (our driver into a
   drained queue) on the same test module and CS16 recording, paced at 10 and
   20 MS/s and unpaced: MS/s, CPU (seconds per second of the whole process)
   and drops. SoapySDRUtil reads the native format into one small buffer it
   reuses; the driver streams CF32 blocks of 200 ms, so SoapySDRUtil is also
   run with the module's native format set to CF32 (the module converts, as
   it does for the driver).
   The last column sets tavex against SoapySDRUtil with CF32 samples: the
   CPU over its CPU for paced streams, the rate over its rate unpaced.
2. numpy's astype(int16) - 127 on 256 KiB of bytes beside bench_rtl_convert,
   when that program is built: both the best of three repetitions, each the
   mean of a loop of half a second.
"""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BUILD = os.getcwd()
MODULE = os.path.join(BUILD, "tests", "doubles", "soapy_tavextest")
BENCH = os.path.join(BUILD, "bench", "radio", "bench_soapy_stream")
RTL = os.path.join(BUILD, "bench", "radio", "bench_rtl_convert")
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 12.0  # SoapySDRUtil prints a rate every few seconds

CASES = [  # (rate, paced)
    (10000000, 1),
    (20000000, 1),
    (20000000, 0),
]


def soapysdrutil(recording, rate, paced, native):
    """Runs the rate test for SECONDS, then interrupts it: (MS/s, CPU s/s, overflows)."""
    args = ("driver=tavextest,format=CS16,native=%s,rate_ranges=1e6:61.44e6,paced=%d,serial=util,file=%s"
            % (native, paced, recording))
    env = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=MODULE)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.Popen(["SoapySDRUtil", "--args=" + args, "--rate=%d" % rate, "--direction=RX"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        out, _ = proc.communicate(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    text = out.decode("latin-1").replace("\b", "\n")
    rates = [float(m) for m in re.findall(r"([0-9.]+) Msps\t", text)]
    # The spinner prints O for each overflow the device reports.
    overflows = sum(line.count("O") for line in text.splitlines() if re.fullmatch(r"[O|/\\\-\s]*", line))
    return (rates[-1] if rates else float("nan")), cpu / wall, overflows


def driver_bench():
    """bench_soapy_stream's results by (rate, paced): (MS/s, CPU s/s, dropped blocks)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([BENCH, "--benchmark_out=" + f.name, "--benchmark_out_format=json"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=True)
        data = json.load(open(f.name))
    results = {}
    for b in data["benchmarks"]:
        m = re.search(r"rate:(\d+)/paced:(\d)", b["name"])
        results[(int(m.group(1)), int(m.group(2)))] = (b["MS/s"], b["cpu_time"] / b["real_time"],
                                                       int(b["dropped_blocks"]))
    return results


def soapy_rates():
    if not os.path.exists(BENCH) or not os.path.isdir(MODULE):
        print("bench_soapy_stream or the test module is not built in %s" % BUILD)
        return
    folder = tempfile.mkdtemp(prefix="tavex-receivers-")
    recording = os.path.join(folder, "rec_cs16.bin")
    np.random.default_rng(7).integers(-2048, 2048, size=2 << 20, dtype=np.int16).tofile(recording)
    try:
        ours = driver_bench()
        print("%-22s | %-30s | %-30s | %-30s | %s" % ("stream", "SoapySDRUtil native CS16",
                                                      "SoapySDRUtil native CF32", "SoapyRadio streamTo (CF32)",
                                                      "tavex/CF32"))
        print("%-22s | %-30s | %-30s | %-30s |" % ("", "MS/s    CPU   overflows", "MS/s    CPU   overflows",
                                                   "MS/s    CPU   dropped"))
        for rate, paced in CASES:
            row = "%-22s" % ("%g MS/s %s" % (rate / 1e6, "paced" if paced else "unpaced"))
            for native in ("CS16", "CF32"):
                peer_msps, peer_cpu, over = soapysdrutil(recording, rate, paced, native)
                row += " | %9.1f %5.2f %7d        " % (peer_msps, peer_cpu, over)
            msps, cpu, dropped = ours.get((rate, paced), (float("nan"), float("nan"), -1))
            row += " | %9.1f %5.2f %7d         | %s" % (msps, cpu, dropped, "CPU %.2f" % (cpu / peer_cpu) if paced
                                                        else "MS/s %.2f" % (msps / peer_msps))
            print(row, flush=True)
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


def conversion():
    raw = np.random.default_rng(3).integers(0, 256, size=256 * 1024, dtype=np.uint8)
    best = benchlib.best_loop(lambda: raw.astype(np.int16) - 127)
    print("numpy astype(int16) - 127 on 256 KiB: %.1f us (%.0f MB/s)" % (best * 1e6, raw.nbytes / best / 1e6))
    if not os.path.exists(RTL):
        print("bench_rtl_convert is not built in %s" % BUILD)
        return
    runs, _ = benchlib.run_benchmark(RTL)
    for name, entries in runs.items():
        t = benchlib.best_seconds(entries)
        print("%-50s %10.1f us (%.0f MB/s)" % (name, t * 1e6, raw.nbytes / t / 1e6))
    print("speed tavex/numpy: %.2f" % (best / benchlib.best_seconds(runs["BM_RtlConvert_tavex"])))


if __name__ == "__main__":
    benchlib.print_peers(benchlib.package_version("soapysdr-tools") + " (SoapySDRUtil)",
                         benchlib.module_version("numpy"))
    soapy_rates()
    conversion()
