"""A WAV recording's header keeps up with its samples when no more come and
when they come faster than real time: every writer (a script's WaveWriter, a
queue's writeToFile, a receiver recorded through a queue) killed by SIGKILL
after a burst and a pause declares every frame it wrote, and one that writes
as fast as it can, killed on its way, leaves at most the amount bound (1 MiB)
and one slice undeclared. The fast ones write onto the disk double, which
keeps their samples as a hole. A file whose disk takes seconds to write
holds no other file's header."""
import contextlib
import os
import selectors
import signal
import subprocess
import time

import numpy as np
import pytest
import soundfile as sf

import wavfiles
from tavexrun import TAVEX, preload_env, time_bound_ms, write_file

HEADER = 80
AMOUNT = 1 << 20  # the writer's amount bound
SLICE = 1 << 20   # the most one write puts down before the writer looks again


def counter_cs16(path, frames):
    """frames frames of the ramp counter as a raw CS16 file."""
    k = np.arange(frames, dtype=np.uint32)
    np.stack([k & 0xFFFF, k >> 16], axis=1).astype(np.uint16).tofile(path)


@contextlib.contextmanager
def running(cmd, folder, env=None):
    """cmd in folder, its output readable, its errors in err.txt; yields the
    process, killed at the end when it still runs."""
    err = open(os.path.join(str(folder), "err.txt"), "w")
    p = subprocess.Popen(cmd, cwd=str(folder), stdout=subprocess.PIPE, stderr=err, env=env or os.environ)
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
        p.wait(30)
        p.stdout.close()
        err.close()


def program(folder, script, env=None):
    """tavex on script in folder (see running)."""
    write_file(str(folder), "boot.js", script)
    return running([TAVEX, "-f", "boot.js"], folder, env)


def wait_for_line(p, text, timeout=60):
    """Reads the program's output until a line holds text."""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(p.stdout, selectors.EVENT_READ)
        while time.monotonic() < deadline:
            if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            line = p.stdout.readline()
            if not line:
                break
            if text.encode() in line:
                return
    raise AssertionError("no line with %r" % text)


def declared_bytes(path):
    return wavfiles.header(path)[3]


def kill(p):
    p.send_signal(signal.SIGKILL)
    assert p.wait(30) == -signal.SIGKILL


def caught_up(path, timeout):
    """Seconds until the header declares every whole frame in the file, with
    no write in between; None when it does not within timeout."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if declared_bytes(path) == (os.path.getsize(path) - HEADER) // 4 * 4:
            return time.monotonic() - start
        time.sleep(0.05)
    return None


BURST = """
var iq = new IQData(); iq.loadFromFile("burst.cs16");
var w = new WaveWriter(); w.createWavFile("rec.wav", 48000, 2);
var at = 0;
%s
print("written");
while (true) sleep(1000);
"""

QUEUE = """
var iq = new IQData(); iq.loadFromFile("burst.cs16");
iq.setSampleRate(48000);
var q = Queues.create("burst");
q.writeToFile("rec.wav");
q.enqueue(iq);
while (q.getSize() > 0) sleep(10);
print("written");
while (true) sleep(1000);
"""

RECEIVER = """
var radio = Soapy.makeDevice({query: "driver=tavextest,file=burst.cs16,format=CS16,loop=0,paced=1"});
radio.setRxSampleRate(250000);
var q = Queues.create("rx");
var hub = new Hub();
hub.setInput(radio);
hub.addOutput(q);
q.writeToFile("rec.wav");
hub.startHub();
print("written");
while (true) sleep(1000);
"""


def bursts(times, frames):
    """Script lines adding `frames` frames of the counter at each time (ms
    from the file's making)."""
    lines, at = [], 0
    for k, t in enumerate(times):
        lines.append("sleep(%d); w.addSamples(iq.part(%d, %d));" % (t - at, k * frames, frames))
        at = t
    return "\n".join(lines)


# (name, script, frames of burst.cs16, rate, frames in the end: None for
# what comes)
WRITERS = [
    ("WaveWriter, 30 s at once", BURST % "w.addSamples(iq);", 1440000, 48000, 1440000),
    ("WaveWriter, bursts at 0.5, 3.1 and 3.5 s", BURST % bursts([500, 3100, 3500], 48000), 144000, 48000, 144000),
    ("queue, one 30 s block", QUEUE, 1440000, 48000, 1440000),
    ("receiver stopping after 3 s", RECEIVER, 750000, 250000, None),
]


@pytest.mark.parametrize("script,frames,rate,total", [w[1:] for w in WRITERS], ids=[w[0] for w in WRITERS])
def test_a_burst_then_a_pause_is_declared(tmp_path, script, frames, rate, total):
    counter_cs16(tmp_path / "burst.cs16", frames)
    path = tmp_path / "rec.wav"
    with program(tmp_path, script) as p:
        wait_for_line(p, "written")
        # The file takes every frame (the receiver plays for 3 s, and its
        # last part block stays with the hub)...
        deadline, size, since = time.monotonic() + 60, -1, time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - since < 1.5:
            now = os.path.getsize(path) if path.exists() else -1
            if now != size:
                size, since = now, time.monotonic()
            time.sleep(0.05)
        written = (size - HEADER) // 4
        assert (written == total) if total else (0 < written <= frames), written
        # ... and the header follows without another write: within a round
        # of the shared clock (1 s), here bounded loosely for loaded builds.
        took = caught_up(path, time_bound_ms(8000) / 1000)
        assert took is not None, (declared_bytes(path), os.path.getsize(path))
        kill(p)
    assert wavfiles.declared(path, rate, tail=written) == (b"RIFF", written)


# Writers as fast as they can go: a script's, and the queue's (as its
# draining thread drives it, through the write tool).
FAST = [
    ("WaveWriter", "script"),
    ("queue writer", "tool"),
]


@pytest.mark.parametrize("kind", [f[1] for f in FAST], ids=[f[0] for f in FAST])
def test_a_writer_faster_than_real_time_leaves_at_most_the_amount_undeclared(tmp_path, kind):
    # The double keeps the first 512 MiB of samples as a hole: the file
    # grows (and the kill comes) past it.
    hole = HEADER + (512 << 20)
    env = wavfiles.disk(tmp_path, hole_end=hole)
    path = tmp_path / "rec.wav"
    counter_cs16(tmp_path / "burst.cs16", 262144)
    if kind == "script":
        ctx = program(tmp_path, """
            var iq = new IQData(); iq.loadFromFile("burst.cs16");
            var w = new WaveWriter(); w.createWavFile("rec.wav", 48000, 2);
            while (true) w.addSamples(iq);
            """, env=env)
    else:
        ctx = running([wavfiles.write_tool(), "ramp", str(path), str(1 << 40), "65536", "2000000"], tmp_path, env)
    with ctx as p:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not (path.exists() and os.path.getsize(path) > hole):
            time.sleep(0.001)
        assert os.path.getsize(path) > hole
        kill(p)
    written = os.path.getsize(path) - HEADER
    behind = written - declared_bytes(path)
    assert 0 <= behind <= AMOUNT + SLICE, (behind, written)
    frames = declared_bytes(path) // 4
    assert sf.info(str(path)).frames == frames
    soxi = subprocess.run(["sox", "--i", "-s", str(path)], capture_output=True, text=True, timeout=60)
    assert soxi.stdout.strip() == str(frames), soxi.stderr


# Beside a file whose every write takes seconds once it holds its first
# samples (tests/doubles/slow_file: a USB stick that dies in the middle of a
# recording), two files on a healthy disk: one written in real time (48 kHz,
# a block each 100 ms), one that gets a short burst every 1.5 s.
SLOW_MS = 8000

SLOW_TASK = """
var iq = new IQData(); iq.loadFromFile("burst.cs16");
var w = new WaveWriter(); w.createWavFile("slow.wav", 48000, 2);
for (;;) { w.addSamples(iq); print("slow wrote"); sleep(100); }
"""

BESIDE_SLOW = """
var iq = new IQData(); iq.loadFromFile("burst.cs16");
var live = new WaveWriter(); live.createWavFile("live.wav", 48000, 2);
var quiet = new WaveWriter(); quiet.createWavFile("quiet.wav", 8000, 2);
createTask("slow.js");
for (var n = 0; ; n++) { live.addSamples(iq); if (n %% 15 == 0) quiet.addSamples(iq.part(0, %d)); sleep(100); }
"""


def test_a_slow_disk_holds_no_other_files_header(tmp_path):
    """Each header is written by itself: a file whose writes take 8 s never
    holds another file's. Both healthy files are declared within the
    clock's round (here bounded loosely for loaded builds) the whole time,
    and a kill -9 loses no more of them than that."""
    counter_cs16(tmp_path / "burst.cs16", 4800)
    write_file(str(tmp_path), "slow.js", SLOW_TASK)
    env = dict(os.environ, **preload_env(os.environ["TAVEX_SLOW_FILE_LIB"]), TAVEX_SLOW_FILE="slow.wav",
               TAVEX_SLOW_FILE_MS=str(SLOW_MS), TAVEX_SLOW_FILE_PAST="1000")
    bound = time_bound_ms(3000) / 1000
    files = {name: tmp_path / name for name in ("live.wav", "quiet.wav")}
    seen = {name: [] for name in files}  # (time, bytes of samples on disk)
    worst = {name: 0.0 for name in files}
    with program(tmp_path, BESIDE_SLOW % 1200, env=env) as p:
        wait_for_line(p, "slow wrote")
        # The slow file's header waits for its disk from its next round on:
        # 1.5 times the slow write, long enough for old code to fall behind,
        # and longer than the bound, for the kill's check.
        end = time.monotonic() + max(1.5 * SLOW_MS / 1000, bound + 3)
        while time.monotonic() < end:
            for name, path in files.items():
                now = time.monotonic()
                seen[name].append((now, os.path.getsize(path) - HEADER))
                declared = declared_bytes(path)
                # Since when the first byte the header leaves out has been on disk.
                since = next((t for t, size in seen[name] if size > declared), None)
                if since is not None:
                    worst[name] = max(worst[name], now - since)
            time.sleep(0.02)
        killed = time.monotonic()
        kill(p)
    for name, path in files.items():
        assert worst[name] <= bound, (name, worst)
        # What was on disk a round before the kill is declared.
        declared = declared_bytes(path)
        kept = max(size for t, size in seen[name] if t <= killed - bound)
        assert declared >= kept, (name, declared, kept)


# Many files on a disk whose writes never return (or take 8 s) once they
# hold their first samples, each made with a few frames and then left
# alone, beside one healthy file written in real time. Each such file keeps
# one header writer, for good; the healthy header is not behind any.
MANY_HUNG = """
var iq = new IQData(); iq.loadFromFile("burst.cs16");
print("ready");
while (IO.getfsize("go") < 0) sleep(20);
var hung = [];
for (var k = 0; k < %d; k++) {
    var w = new WaveWriter(); w.createWavFile("hung" + k + ".wav", 48000, 2);
    w.addSamples(iq.part(0, 300));
    hung.push(w);
}
var live = new WaveWriter(); live.createWavFile("live.wav", 48000, 2);
print("hung files made");
for (;;) { live.addSamples(iq); sleep(100); }
"""


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


@pytest.mark.parametrize("count,ms", [(64, "never"), (500, "never"), (64, "8000")],
                         ids=["64 hung", "500 hung", "64 taking 8 s"])
def test_hung_disks_hold_no_healthy_header(tmp_path, count, ms):
    """The healthy file's header is never more than the bound (3 s plain)
    behind its samples beside 64 or 500 files whose header writes never
    return, or 64 whose writes take 8 s; the header writers are bounded by
    those files (one each) and one more; a kill -9 leaves the healthy file
    declaring what was on disk the bound before it."""
    counter_cs16(tmp_path / "burst.cs16", 4800)
    env = dict(os.environ, **preload_env(os.environ["TAVEX_SLOW_FILE_LIB"]), TAVEX_SLOW_FILE="hung*.wav",
               TAVEX_SLOW_FILE_MS=ms, TAVEX_SLOW_FILE_PAST="1000")
    # The clock declares once a second; a loaded machine may hold its thread
    # a while (2.1 s seen at twice the cores), while a clock held by the hung
    # files stays 5 s and more behind.
    bound = time_bound_ms(3000) / 1000
    path = tmp_path / "live.wav"
    seen, worst, most_threads = [], 0.0, 0
    with program(tmp_path, MANY_HUNG % count, env=env) as p:
        wait_for_line(p, "ready")
        before = threads(p.pid)
        (tmp_path / "go").write_bytes(b"")
        wait_for_line(p, "hung files made", timeout=120)
        end = time.monotonic() + max(10.0, bound + 3)
        while time.monotonic() < end:
            now = time.monotonic()
            seen.append((now, os.path.getsize(path) - HEADER))
            declared = declared_bytes(path)
            since = next((t for t, size in seen if size > declared), None)
            if since is not None:
                worst = max(worst, now - since)
            most_threads = max(most_threads, threads(p.pid))
            time.sleep(0.02)
        killed = time.monotonic()
        kill(p)
    declared = declared_bytes(path)
    print("worst lag %.2f s beside %d files (%s ms), %.2f s undeclared at the kill, threads %d -> %d" % (
        worst, count, ms, (os.path.getsize(path) - HEADER - declared) / 4 / 48000, before, most_threads))
    assert worst <= bound, worst
    # The clock, a writer for each file whose write is under way, one more
    # (and one starting while a file is handed out).
    assert most_threads <= before + count + 3, (before, most_threads)
    kept = max(size for t, size in seen if t <= killed - bound)
    assert declared >= kept > 0, (declared, kept)
