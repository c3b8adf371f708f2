#!/usr/bin/python3
"""ZmqSocket under seeded mixes of peers for minutes, beside plain libzmq.

Each seed from --seed on makes one mix (tests/zmq_mix.py; the roles in
turn: a script's PUB, SUB, REP and REQ socket) of legitimate, departing
and hostile peers, runs it against the program and then against a twin of
the script on plain pyzmq with the same options, and checks the program's
run: memory within its settings' bound (rss), every message to a live
legitimate peer delivered or a line said (delivered), no cut without its
line (said), no legitimate peer cut (kept), none for what departed peers
left (departed), the script ending by itself (ended). It prints a line per
mix and, at the end, the figures: mixes, peers, messages, the peak memory
growth against its bound beside libzmq's, cuts and their lines, and every
invariant broken with its seed.
Run from the build folder: /usr/bin/python3 ../bench/io/zmq_harness.py --seed 1 --minutes 10"""
import argparse
import collections
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
os.environ["TAVEX_BIN"] = os.path.abspath(os.environ.get("TAVEX_BIN", "app/tavex"))
import zmq  # noqa: E402
from zmq_mix import ROLES, check, describe, make_mix  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1, help="first seed")
    ap.add_argument("--minutes", type=float, default=10, help="mixes start until this much time has passed")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies each mix's counts")
    ap.add_argument("--role", choices=ROLES, help="only mixes of this role")
    ap.add_argument("--no-twin", action="store_true", help="the program alone, without plain libzmq")
    args = ap.parse_args()
    print("peers: libzmq %s, pyzmq %s; program %s" % (zmq.zmq_version(), zmq.__version__, os.environ["TAVEX_BIN"]))
    end = time.monotonic() + args.minutes * 60
    seed = args.seed
    totals = collections.Counter()
    broken = collections.defaultdict(list)
    lines = collections.Counter()
    worst = (0.0, None)
    while time.monotonic() < end:
        role = args.role or ROLES[(seed - args.seed) % len(ROLES)]
        mix = make_mix(seed, role, args.scale)
        folder = tempfile.mkdtemp(prefix="zmq-harness-")
        try:
            ours, theirs = check(mix, folder, twin=not args.no_twin)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        f = ours.figures
        grown, bound = f.get("rss_peak_growth_mib", 0), f.get("rss_bound_mib", 1)
        print("seed %d %s: %s" % (seed, role, describe(mix)))
        print("    peers %d, messages %s, %.1f s; RSS +%.1f MiB of %.0f (libzmq +%s); cuts %d named, %d counted; %s"
              % (f.get("peers", 0), f.get("messages", "?"), f.get("seconds", 0), grown, bound,
                 "%.1f" % f["libzmq_rss_peak_growth_mib"] if f.get("libzmq_rss_peak_growth_mib") is not None
                 else "-", f.get("cuts_named", 0), f.get("cuts_counted", 0),
                 "; ".join("%s: %s" % v for v in ours.violations[:3]) or "invariants hold"), flush=True)
        totals["mixes"] += 1
        totals["mixes " + role] += 1
        totals["peers"] += f.get("peers", 0)
        totals["messages"] += f.get("messages", 0) or 0
        totals["cuts named"] += f.get("cuts_named", 0)
        totals["cuts counted"] += f.get("cuts_counted", 0)
        for line in ours.cut_lines:
            # The cause: the line without its peer, figures and counts.
            lines[re.sub(r"\d+", "N", line.split(" : ", 1)[-1].split(" [")[0])] += 1
        if grown / bound > worst[0]:
            worst = (grown / bound, "seed %d: +%.1f MiB of %.0f" % (seed, grown, bound))
        for invariant, what in ours.violations:
            broken[invariant].append((seed, role, what))
        seed += 1
    print("\nmixes %d (%s), seeds %d-%d" % (totals["mixes"], ", ".join(
        "%s %d" % (r, totals["mixes " + r]) for r in ROLES), args.seed, seed - 1))
    print("peers %d, messages taken %d" % (totals["peers"], totals["messages"]))
    print("RSS peak growth against its bound: at most %.0f %% (%s)" % (100 * worst[0], worst[1]))
    print("cuts: %d named, %d counted; their lines' causes:" % (totals["cuts named"], totals["cuts counted"]))
    for cause, n in lines.most_common(12):
        print("    %4d  %s" % (n, cause))
    print("invariants broken: %s" % (", ".join("%s %d" % (k, len(v)) for k, v in sorted(broken.items())) or "none"))
    for invariant, cases in sorted(broken.items()):
        seeds = sorted({s for s, _, _ in cases})
        print("  %s, seeds %s; first: seed %d %s: %s" % (invariant, seeds, cases[0][0], cases[0][1], cases[0][2]))


if __name__ == "__main__":
    main()
