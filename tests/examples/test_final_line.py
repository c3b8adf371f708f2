"""Ctrl-C (or SIGTERM) to a long-running example still gets its counts: the
last line is the status line, "stopped after N s: ...", with what it did so
far and the receiver's overflows and dropped blocks."""
import os
import re
import signal

import pytest

from tavexrun import wait_until
from test_status_lines import OVERFLOWS, STATUS, FourExamples

# What shows each example at work before the signal, past the reads that
# report overflows (a read every 65 ms; the ADS-B recording gives a few
# updates a pass of five reads, the record example 256 kB a read).
def at_work(name, said, folder):
    if name == "adsb":
        return sum(1 for l in said if l.startswith("{")) >= 20
    if name == "ais":
        return any(l.startswith("{") for l in said)
    if name == "record":
        path = os.path.join(folder, "capture.cs8")
        return os.path.exists(path) and os.path.getsize(path) > 2000000
    return any(l.startswith("page /") for l in said)


FINAL = {name: re.compile("^stopped " + pattern.pattern[1:]) for name, pattern in STATUS.items()}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_example_says_its_counts(sig):
    run = FourExamples()
    try:
        said = run.said
        folders = {n: run.copy.folder(n) for n in run.procs}
        assert wait_until(lambda: all(at_work(n, said(n), folders.get(n)) for n in FINAL), 60), \
            {n: said(n)[-3:] for n in FINAL}
        run.send(sig)
        for name, (proc, log) in run.procs.items():
            assert proc.wait(timeout=30) == -sig, open(log).read()
        run.waterfall.proc.wait(timeout=30)
        run.waterfall.reader.join(10)

        for name in FINAL:
            last = said(name)[-1]
            final = FINAL[name].match(last)
            assert final, (name, said(name)[-3:])
            if name in ("adsb", "ais"):
                # The updates: the JSON lines printed before it.
                assert int(final.group(2)) == sum(1 for l in said(name) if l.startswith("{")) > 0, last
            if name == "record":
                assert int(final.group(2)) > 0, last
            if name in OVERFLOWS:
                assert int(final.group(final.lastindex - 1)) == len(OVERFLOWS[name].split(";")), last
    finally:
        run.close()
