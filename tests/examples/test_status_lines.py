"""The long-running examples print a status line a minute (what they did so
far and the receiver's overflows and dropped blocks), so that a quiet
antenna or a long recording is not a blank screen. The four run side by
side, so the suite waits for the minute once."""
import os
import re
import signal

from example_run import Copy, lines
from tavexrun import wait_until
from test_record import with_query
from waterfall_run import Program

RECEIVER = r"; receiver: (\d+) overflows, (\d+) dropped blocks$"
STATUS = {
    "adsb": re.compile(r"^after (\d+) s: (\d+) aircraft updates" + RECEIVER),
    "ais": re.compile(r"^after (\d+) s: (\d+) vessel updates" + RECEIVER),
    "record": re.compile(r"^after (\d+) s: (\d+) bytes in capture\.cs8" + RECEIVER),
    "waterfall": re.compile(r"^after (\d+) s: receiver: (\d+) overflows, (\d+) dropped blocks$"),
}
# Reads of the receiver that report an overflow, by example: the counts of
# getStreamStats() that its line must give.
OVERFLOWS = {"adsb": "2;3", "record": "3;4;5"}


def slower_record(copy):
    """The record example at 250 kS/s into CS8: a minute of it is 30 MB."""
    path = os.path.join(copy.folder("record"), "boot.js")
    with open(path) as f:
        text = f.read()
    assert "rate: 2000000," in text
    with open(path, "w") as f:
        f.write(text.replace("rate: 2000000,", "rate: 250000,"))


class FourExamples:
    """The four examples run side by side, ADS-B and record on receivers
    whose reads in OVERFLOWS report an overflow; prepare(copy) may change
    the copy first."""

    def __init__(self, prepare=None):
        self.copy = Copy()
        self.procs = {}
        self.waterfall = None
        try:
            if prepare:
                prepare(self.copy)
            for name, reads in OVERFLOWS.items():
                with_query(self.copy, name, ",error=" + reads)
            for name, args in [("adsb", "0"), ("ais", "0"), ("record", "0;capture.cs8")]:
                self.procs[name] = self.copy.start(name, args, log=name + ".txt")
            self.waterfall = Program("0")
        except BaseException:
            self.close()
            raise

    def said(self, name):
        """The example's console lines."""
        if name == "waterfall":
            return self.waterfall.said()
        with open(self.procs[name][1]) as f:
            return lines(f.read())

    def send(self, sig):
        """sig to each program once. The waterfall runs under timeout(1),
        which passes a signal on to its child and to its group again: the
        program itself gets it, as from a shell."""
        for proc, _ in self.procs.values():
            proc.send_signal(sig)
        with open("/proc/%d/task/%d/children" % (self.waterfall.proc.pid, self.waterfall.proc.pid)) as f:
            os.kill(int(f.read().split()[0]), sig)

    def close(self):
        for proc, _ in self.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        for proc, _ in self.procs.values():
            proc.wait(timeout=30)
        if self.waterfall:
            self.waterfall.close()
        self.copy.remove()


def test_a_status_line_within_70_s():
    run = FourExamples(slower_record)
    try:
        said = run.said

        def status(name):
            return [m for m in (STATUS[name].match(l) for l in said(name)) if m]

        # The minute from each script's start (a loaded machine may start
        # them late: the bound leaves room for that), said in the line.
        assert wait_until(lambda: all(status(n) for n in STATUS), 120), \
            {n: said(n)[-3:] for n in STATUS}
        for name in STATUS:
            first = status(name)[0]
            assert 60 <= int(first.group(1)) < 70, first.group(0)
            if name in ("adsb", "ais"):
                # The updates so far: the JSON lines printed before it.
                before = said(name)[:said(name).index(first.group(0))]
                assert int(first.group(2)) == sum(1 for l in before if l.startswith("{")) > 0, first.group(0)
            if name == "record":
                # The bytes written by then: half a minute or more of 500 kB/s.
                assert int(first.group(2)) > 15000000, first.group(0)
            if name in OVERFLOWS:
                assert int(first.group(first.lastindex - 1)) == len(OVERFLOWS[name].split(";")), first.group(0)
    finally:
        run.close()
