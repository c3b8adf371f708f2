"""What the peer comparisons under bench/ share: the peers' versions, the
figures of the Google Benchmark programs, and one statistic for both sides.

The statistic is the best of a few repetitions. Where a side is timed in a
loop (a Google Benchmark run, a Python call repeated for half a second) a
repetition is the mean time of its loop; where a side is one process or one
pass over a file, a repetition is that run. Both sides of a comparison are
always timed the same way.

Scripts import it after putting the bench folder on their path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import benchlib
"""
import importlib.metadata
import json
import os
import subprocess
import sys
import time

REPETITIONS = 3
# Google Benchmark's own least time per repetition.
MIN_TIME = 0.5


def package_version(package):
    """"package version" of an installed Debian package."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    version = r.stdout.strip() if r.returncode == 0 else ""
    return "%s %s" % (package, version or "(not installed)")


def module_version(name):
    """"name version" of an importable Python distribution."""
    try:
        return "%s %s" % (name, importlib.metadata.version(name))
    except importlib.metadata.PackageNotFoundError:
        return "%s (not installed)" % name


def print_peers(*versions):
    print("peers: " + ", ".join(versions), flush=True)


def best_run(run, repetitions=REPETITIONS):
    """Least wall time in seconds of run() over the repetitions, and the
    result of that fastest run."""
    best = None
    for _ in range(repetitions):
        t0 = time.perf_counter()
        result = run()
        dt = time.perf_counter() - t0
        if best is None or dt < best[0]:
            best = (dt, result)
    return best


def best_loop(call, repetitions=REPETITIONS, min_time=MIN_TIME):
    """Seconds per call: the best over the repetitions of the mean of a loop
    of calls lasting at least min_time, as a Google Benchmark run measures."""
    best = None
    for _ in range(repetitions):
        n, t0 = 0, time.perf_counter()
        while True:
            call()
            n += 1
            dt = time.perf_counter() - t0
            if dt >= min_time:
                break
        best = dt / n if best is None else min(best, dt / n)
    return best


def run_benchmark(program, args=(), repetitions=REPETITIONS, env=None, timeout=1800):
    """Runs a Google Benchmark program repetitions times over (JSON output);
    {run name: [the runs' entries]}, the context block. Ends the script when
    the program fails or a run reports an error."""
    if not os.path.exists(program):
        sys.exit("%s is not built" % program)
    cmd = [program, "--benchmark_format=json"] + list(args)
    if repetitions > 1:
        cmd.append("--benchmark_repetitions=%d" % repetitions)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    if r.returncode != 0:
        sys.exit("%s failed (status %d): %s" % (program, r.returncode, r.stderr[-2000:]))
    data = json.loads(r.stdout)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s: %s: %s" % (program, b["name"], b.get("error_message")))
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b.get("run_name", b["name"]), []).append(b)
    return runs, data.get("context", {})


def seconds(entry, key="real_time"):
    """An entry's time per iteration in seconds."""
    return entry[key] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]


def best_seconds(entries, key="real_time"):
    """The best time per iteration of a run's repetitions, in seconds."""
    return min(seconds(e, key) for e in entries)


def best_counter(entries, counter):
    """The best (highest) value of a rate counter over a run's repetitions."""
    return max(e[counter] for e in entries)
