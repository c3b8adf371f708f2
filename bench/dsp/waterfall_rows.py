#!/usr/bin/python3
"""Waterfall rows, ours against liquid-dsp's, by wall time and by the whole
process's processor time. Run from the build folder:

    /usr/bin/python3 ../bench/dsp/waterfall_rows.py bench/dsp/bench_waterfall_rows
        [OTHER_BUILD/bench/dsp/bench_waterfall_rows ...] [--passes P] [--repetitions R]

Each pass runs every program given in turn, each with R repetitions in
random order (Google Benchmark's interleaving), so that ours and the peer
meet the same load. Each figure is the median over every repetition of
every pass, the same statistic on both sides; the ratio is ours over
liquid's (below 1: ours is faster). A second program (an older build, say)
is measured in the same passes, so that before and after are comparable.
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--repetitions", type=int, default=5)
    a = ap.parse_args()
    wall, cpu = {}, {}
    context = {}
    for _ in range(a.passes):
        for i, program in enumerate(a.programs):
            runs, context = benchlib.run_benchmark(program, ["--benchmark_enable_random_interleaving=true"],
                                                   a.repetitions)
            for name, entries in runs.items():
                key = (i, name.replace("/real_time", ""))
                wall.setdefault(key, []).extend(benchlib.seconds(e) for e in entries)
                for e in entries:
                    if "process_cpu_s" not in e:
                        sys.exit("%s: %s has no process_cpu_s counter" % (program, name))
                    cpu.setdefault(key, []).append(e["process_cpu_s"])
    benchlib.print_peers(*["%s %s" % (k[len("peer "):], v) for k, v in sorted(context.items())
                           if k.startswith("peer ")])
    print("median of %d passes x %d interleaved repetitions, per 16384-sample block" % (a.passes, a.repetitions))
    for i, program in enumerate(a.programs):
        print("#%d %s" % (i + 1, os.path.abspath(program)))
    print("%-12s %12s %12s %12s %12s %8s %8s" %
          ("run", "ours wall us", "peer wall us", "ours cpu us", "peer cpu us", "wall", "cpu"))
    for (i, name) in sorted(wall):
        if "_tavex" not in name:
            continue
        peer = (i, name.replace("_tavex", "_liquid"))
        if peer not in wall:
            continue
        ours_w, peer_w = statistics.median(wall[(i, name)]), statistics.median(wall[peer])
        ours_c, peer_c = statistics.median(cpu[(i, name)]), statistics.median(cpu[peer])
        label = "#%d %s" % (i + 1, name.split("/", 1)[1])
        print("%-12s %12.2f %12.2f %12.2f %12.2f %8.3f %8.3f" %
              (label, ours_w * 1e6, peer_w * 1e6, ours_c * 1e6, peer_c * 1e6, ours_w / peer_w, ours_c / peer_c))


if __name__ == "__main__":
    main()
