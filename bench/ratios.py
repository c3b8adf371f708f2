#!/usr/bin/python3
"""Runs a benchmark program that times tavex beside a peer in the same
program and prints each pair's figures and their ratio, with the versions of
the peer libraries the program names. Run from the build folder:

    /usr/bin/python3 ../bench/ratios.py bench/dsp/bench_matched_filter
        [--passes P] [--repetitions R] [--counter NAME] [benchmark flags...]

A run BM_<case>_tavex<rest>/<args> is paired with every run whose name
differs only in the word after the case (BM_<case>_liquid<rest>, _fftw,
_memcpy, ...) with the same arguments, or with none when the peer takes
none. Each figure is the median over P passes (separate runs of the
program) of the best of R repetitions within the pass, in wall time per
iteration: the same statistic for both sides. The ratio is tavex's time over
the peer's (below 1: tavex is faster). With --counter a rate counter is
compared instead (best = highest), the ratio being tavex's rate over the
peer's (above 1: tavex is faster).
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

# Peers that are programs rather than libraries the benchmark program loads.
PEER_PACKAGES = {"pywebsockets": "python3-websockets"}
# Name parts that say how a run was timed, not what it ran.
TIMING_PARTS = ("real_time", "process_time", "manual_time")


def split_name(run_name):
    """(words of the benchmark name, its arguments) of a run name."""
    parts = run_name.split("/")
    args = tuple(p for p in parts[1:] if p not in TIMING_PARTS and not p.startswith(("iterations:", "min_time:")))
    return parts[0].split("_"), args


def pairs(names):
    """(tavex run, peer run, peer word) for every pair among the run names."""
    split = {n: split_name(n) for n in names}
    out = []
    for name, (words, args) in split.items():
        if "tavex" not in words:
            continue
        at = words.index("tavex")
        peers = {}
        for peer, (pwords, pargs) in split.items():
            if peer == name or len(pwords) != len(words) or pwords[:at] != words[:at] or \
                    pwords[at + 1:] != words[at + 1:]:
                continue
            # The same arguments, else none.
            if pargs == args or (pargs == () and pwords[at] not in peers):
                peers[pwords[at]] = peer
        out += [(name, peer, word) for word, peer in sorted(peers.items())]
    return out


def figures(program, flags, passes, repetitions, counter):
    """{run name: median over the passes of the pass's best}, the context."""
    per_pass = {}
    context = {}
    for _ in range(passes):
        runs, context = benchlib.run_benchmark(program, flags, repetitions)
        for name, entries in runs.items():
            best = benchlib.best_counter(entries, counter) if counter else benchlib.best_seconds(entries)
            per_pass.setdefault(name, []).append(best)
    return {name: statistics.median(values) for name, values in per_pass.items()}, context


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--repetitions", type=int, default=benchlib.REPETITIONS)
    ap.add_argument("--counter", help="compare this rate counter instead of the time")
    a, flags = ap.parse_known_args()
    values, context = figures(a.program, flags, a.passes, a.repetitions, a.counter)
    found = pairs(values)
    if not found:
        sys.exit("%s: no pair of a _tavex run and a peer run" % a.program)
    versions = ["%s %s" % (k[len("peer "):], v) for k, v in sorted(context.items()) if k.startswith("peer ")]
    versions += [benchlib.package_version(PEER_PACKAGES[w]) for w in sorted({w for _, _, w in found})
                 if w in PEER_PACKAGES]
    benchlib.print_peers(*versions)
    print("%s: median of %d passes, each the best of %d repetitions; %s" %
          (os.path.basename(a.program), a.passes, a.repetitions,
           "counter %s" % a.counter if a.counter else "wall time per iteration"))
    width = max(len(t) for t, _, _ in found)
    if a.counter:
        print("%-*s %-14s %14s %14s %10s" % (width, "tavex run", "peer", "tavex", "peer", "tavex/peer"))
        for t, p, w in found:
            print("%-*s %-14s %14.6g %14.6g %10.2f" % (width, t, w, values[t], values[p], values[t] / values[p]))
    else:
        print("%-*s %-14s %14s %14s %10s" % (width, "tavex run", "peer", "tavex ms", "peer ms", "tavex/peer"))
        for t, p, w in found:
            print("%-*s %-14s %14.4f %14.4f %10.2f" % (width, t, w, values[t] * 1e3, values[p] * 1e3,
                                                        values[t] / values[p]))


if __name__ == "__main__":
    main()
