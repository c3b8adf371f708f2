#!/usr/bin/python3
"""What a script's WAV files cost against another build of the program
doing the same (the build of an older commit, or any other): the program
itself on the same script, one after the other, on a disk and on tmpfs.
Run from the build folder:

    /usr/bin/python3 ../bench/radio/wav_appends.py PEER_TAVEX [FOLDER ...]

Rows:
  appends      2,000 IQData.appendToFile of 32 KiB (8,192 stereo frames)
               onto one WAV file: CPU time (user + system) of the process
               less that of the same process without the appends
  recordings   1,000 small WaveWriter recordings (create, 8,192 frames,
               close) one after the other: wall time of the loop, read by
               the script from Date.now() (a hundred of them take some
               15 ms, too few for its milliseconds)

Each side is the best of 9 runs, the sides taking turns (benchlib's
statistic for one process);
the folders default to /var/tmp (a disk) and /dev/shm (tmpfs). The last
column is ours over the peer's.
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile


OURS = os.path.join(os.getcwd(), "app", "tavex")
REPS = 9
RECORDINGS_N = 1000

APPENDS = """
var iq = new IQData(); iq.setLength(8192); iq.setSampleRate(48000);
var t0 = Date.now();
for (var k = 0; k < %d; k++) if (!iq.appendToFile("a.wav")) throw "append " + k;
print("ms " + (Date.now() - t0));
"""

RECORDINGS = """
var iq = new IQData(); iq.setLength(8192); iq.setSampleRate(48000);
var t0 = Date.now();
for (var k = 0; k < %d; k++) {
    var w = new WaveWriter();
    if (!w.createWavFile("r" + k + ".wav", 48000, 2) || !w.addSamples(iq)) throw "recording " + k;
    w.close();
}
print("ms " + (Date.now() - t0));
"""


def run(tavex, folder, script):
    """(CPU seconds of the process, the script's own ms) of one run in a
    fresh folder under folder."""
    work = tempfile.mkdtemp(prefix="tavex-wav-bench-", dir=folder)
    try:
        with open(os.path.join(work, "boot.js"), "w") as f:
            f.write(script)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        r = subprocess.run([tavex, "boot.js"], cwd=work, capture_output=True, text=True, timeout=300)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        ms = [int(line.split()[-1]) for line in r.stdout.splitlines() if "ms " in line]
        if r.returncode != 0 or not ms:
            raise RuntimeError("%s failed: %s %s" % (tavex, r.stdout, r.stderr))
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return cpu, ms[-1] / 1000.0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def interleaved(sides, folder, script, pick):
    """The best of REPS runs of each side, the sides taking turns (the
    machine's load falls on both alike)."""
    best = [None] * len(sides)
    for _ in range(REPS):
        for k, tavex in enumerate(sides):
            v = pick(run(tavex, folder, script))
            best[k] = v if best[k] is None else min(best[k], v)
    return best


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    peer = sys.argv[1]
    folders = sys.argv[2:] or ["/var/tmp", "/dev/shm"]
    print("peer: %s" % peer, flush=True)
    print("%-12s %-10s %12s %12s %7s" % ("row", "folder", "ours s", "peer s", "ratio"))
    cpu, wall = (lambda r: r[0]), (lambda r: r[1])
    for folder in folders:
        full = interleaved([OURS, peer], folder, APPENDS % 2000, cpu)
        empty = interleaved([OURS, peer], folder, APPENDS % 0, cpu)
        ours, theirs = full[0] - empty[0], full[1] - empty[1]
        print("%-12s %-10s %12.4f %12.4f %7.3f" % ("appends", folder, ours, theirs, ours / theirs), flush=True)
        ours, theirs = interleaved([OURS, peer], folder, RECORDINGS % RECORDINGS_N, wall)
        print("%-12s %-10s %12.4f %12.4f %7.3f" % ("recordings", folder, ours, theirs, ours / theirs), flush=True)


if __name__ == "__main__":
    main()
