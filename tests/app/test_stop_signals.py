"""SIGINT and SIGTERM stop the program in order: a recording from a receiver
through a hub and a queue into a file is whole afterwards, in every format
the queue writes, and holds every sample written before the signal; the
receiver is stopped; the process ends by the signal it got. A second signal
ends it at once. A disk that takes seconds to write holds neither longer
than its bound."""
import contextlib
import os
import re
import resource
import signal
import subprocess
import tempfile
import time
import wave

import numpy as np
import pytest
import soundfile

from tavexrun import (SECOND_STOP_S, TAVEX, program_in_background, WAV_HEADER_BYTES, free_port, preload_env, signal_until_end,
                      slow_disk_env, stop_within_bound, time_bound_ms, wait_until, wav_header_size, write_file)

N = 100003  # samples of the played recording (not a multiple of any block)
RATE = 250000


def model():
    """The CS16 recording the test receiver plays, over and over."""
    rng = np.random.default_rng(7)
    return rng.integers(-30000, 30000, size=2 * N, dtype=np.int16)


RECORD = """
var radio = Soapy.makeDevice({query: "driver=tavextest,file=played.cs16,format=CS16,loop=1,paced=1,log=calls.log"});
radio.setRxSampleRate(%d);
var q = Queues.create("capture");
var hub = new Hub();
hub.setInput(radio);
hub.addOutput(q);
print("writing " + q.writeToFile("%%s"));
print("streaming " + hub.startHub());
while (true) sleep(100);
""" % RATE

HEADER_BYTES = {"wav": WAV_HEADER_BYTES}


def read_raw(path, fmt):
    """The interleaved I/Q values of a headerless or record file on the
    played recording's scale (full scale 32767), and the tolerance of its
    format; every record whole."""
    data = open(path, "rb").read()
    if fmt == "cs16":
        assert len(data) % 4 == 0
        return np.frombuffer(data, "<i2").astype(np.float64), 1.0
    if fmt == "cs8":
        assert len(data) % 2 == 0
        return np.frombuffer(data, "i1").astype(np.float64) * 32767 / 127, 1.01 * 32767 / 127
    if fmt == "cf32":
        assert len(data) % 8 == 0
        return np.frombuffer(data, "<f4").astype(np.float64) * 32767, 0.01
    if fmt == "sdr":
        values = [v for _, v in read_records(data)]
        return np.concatenate(values) if values else np.zeros(0), 0.01
    raise AssertionError(fmt)


def read_records(data):
    """The records of a block record file's bytes, each whole: (time stamp
    in ms, interleaved I/Q values on the played scale) of each."""
    records, at = [], 0
    while at < len(data):
        head = data[at:at + 72]
        assert len(head) == 72, "record header cut short"
        assert int.from_bytes(head[0:4], "little") == 1 and int.from_bytes(head[68:72], "little") == 2
        stamp = int.from_bytes(head[12:20], "little", signed=True)
        length = int.from_bytes(head[28:32], "little")
        channels = int.from_bytes(head[32:34], "little")
        kind = head[34]
        width = {0: 8, 1: 4, 2: 2}[kind]
        payload = data[at + 72:at + 72 + length * channels * width]
        assert len(payload) == length * channels * width, "record payload cut short"
        at += 72 + len(payload)
        text_len = int.from_bytes(data[at:at + 4], "little")
        at += 4 + text_len + (1 if text_len else 0)
        assert at <= len(data), "record text cut short"
        assert kind == 0 and channels == 1
        records.append((stamp, np.frombuffer(payload, "<f4").astype(np.float64) * 32767))
    return records


def read_wav(path):
    """Frames of a WAV file that soundfile, Python's wave and sox all read
    the same, with its header consistent with the file's size."""
    wav_header_size(path)
    frames, rate = soundfile.read(path, dtype="int16")
    assert rate == RATE and frames.shape[1] == 2
    with wave.open(path) as w:
        assert w.getnframes() == len(frames)
    sox = subprocess.run(["sox", "--i", "-s", path], capture_output=True, text=True, timeout=30)
    assert sox.returncode == 0 and int(sox.stdout) == len(frames)
    return frames.reshape(-1).astype(np.float64), 1.0


def check_is_played_recording(values, tolerance):
    """values (interleaved I/Q) are a stretch of the played recording from
    its start, without a gap."""
    played = model().astype(np.float64)
    assert len(values) % 2 == 0
    n = len(values) // 2
    want = np.resize(played, 2 * n)  # the recording repeated
    worst = np.max(np.abs(values - want)) if n else 0
    assert worst <= tolerance, "recording differs from the played samples by %g" % worst


def pending(pid, sig):
    """Whether sig waits to be taken by the process."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("ShdPnd:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except OSError:
        pass
    return False


def send_two(p, first, second):
    """first, then second as soon as the process has taken first: two sent
    together may reach it as one (the same signal twice) or in the other
    order (the lower number first)."""
    p.send_signal(first)
    deadline = time.monotonic() + 10
    while pending(p.pid, first) and time.monotonic() < deadline:
        time.sleep(0.0005)
    p.send_signal(second)


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="tavex-stop-") as d:
        yield d


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("fmt", ["wav", "cs16", "cf32", "cs8", "sdr"])
def test_recording_is_whole_after_a_stop_signal(folder, fmt, sig):
    path = os.path.join(folder, "cap." + fmt)
    model().tofile(os.path.join(folder, "played.cs16"))

    def size():
        return os.path.getsize(path) if os.path.exists(path) else 0

    with program_in_background(folder, RECORD % ("cap." + fmt)) as (p, output):
        # A few blocks of the receiver (some 50000 samples each) first.
        assert wait_until(lambda: size() >= 600000 or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        before = size()
        p.send_signal(sig)
        rc = p.wait(30)
        out = output()
    assert rc == -sig, out
    assert "(boot:0)> writing true" in out and "(boot:0)> streaming true" in out
    if fmt == "wav":
        values, tolerance = read_wav(path)
    else:
        values, tolerance = read_raw(path, fmt)
    width = {"wav": 2, "cs16": 2, "cs8": 1, "cf32": 4}.get(fmt)
    if width:  # every byte on disk before the signal is still there, as samples
        assert len(values) * width >= before - HEADER_BYTES.get(fmt, 0)
    else:
        assert size() >= before
    assert len(values) > 0
    check_is_played_recording(values, tolerance)
    # The receiver was stopped before the end.
    with open(os.path.join(folder, "calls.log")) as f:
        calls = f.read().splitlines()
    assert calls.count("activateStream") == calls.count("deactivateStream") == 1, calls
    assert "Terminating.\n" in out


def test_second_signal_ends_at_once(folder):
    """A stop under way (a receiver that takes 1.5 s to stop) is cut short
    by a second signal: the process ends by that one. The second is sent
    once the first is seen taken: two sent together may be taken in either
    order, by two threads of the process."""
    model().tofile(os.path.join(folder, "played.cs16"))
    script = RECORD.replace("log=calls.log", "log=calls.log,slow_stop=1500")
    with program_in_background(folder, script % "cap.wav") as (p, output):
        assert wait_until(lambda: "streaming true" in output() or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        p.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "Terminating." in output(), 10), output()
        p.send_signal(signal.SIGINT)
        code = p.wait(30)
    assert code == -signal.SIGINT, output()


def test_a_signal_ignored_at_start_stays_ignored(folder):
    """A background job of a shell (SIGINT ignored) is not stopped by Ctrl-C,
    only by SIGTERM."""
    with program_in_background(folder, 'print("ready"); while (true) sleep(100);',
                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) as (p, output):
        assert wait_until(lambda: "(boot:0)> ready" in output(), 30)
        p.send_signal(signal.SIGINT)
        time.sleep(0.5)
        assert p.poll() is None
        p.send_signal(signal.SIGTERM)
        assert p.wait(30) == -signal.SIGTERM


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


WRITER_LOOP = """
var iq = new IQData(); iq.loadFromFile("played.cs16");
var w = new WaveWriter(); w.createWavFile("loop.wav", %d, 2);
print("looping");
for (;;) { w.addSamples(iq); sleep(50); }
""" % RATE


def check_writer_wav(folder):
    values, tolerance = read_wav(os.path.join(folder, "loop.wav"))
    assert len(values) > 0
    # Whole copies of the recording, one after the other.
    check_is_played_recording(values, 2.0)


def stop_in_order(folder, sig, options, env=None):
    """Records through a queue and a script's WaveWriter, stops by sig and
    checks that both files are whole and the receiver stopped, the orderly way."""
    model().tofile(os.path.join(folder, "played.cs16"))
    script = RECORD.replace("while (true) sleep(100);", 'createTask("loop.js"); while (true) sleep(100);')
    write_file(folder, "loop.js", WRITER_LOOP)
    path = os.path.join(folder, "cap.wav")
    with program_in_background(folder, script % "cap.wav", preexec_fn=no_core_file, options=options, env=env) as (p, output):
        assert wait_until(lambda: (os.path.exists(path) and os.path.getsize(path) >= 600000
                                   and "looping" in output()) or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        p.send_signal(sig)
        rc = p.wait(30)
        out = output()
    assert rc == -sig, out
    assert "still ending" not in out, out
    values, tolerance = read_wav(path)
    check_is_played_recording(values, tolerance)
    check_writer_wav(folder)
    with open(os.path.join(folder, "calls.log")) as f:
        calls = f.read().splitlines()
    assert calls.count("activateStream") == calls.count("deactivateStream") == 1, calls


@pytest.mark.parametrize("mode", [[], ["-w", "-p", "0"]], ids=["plain", "web"])
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM],
                         ids=["SIGHUP", "SIGQUIT", "SIGUSR1", "SIGALRM"])
def test_other_stop_signals_stop_in_order(folder, sig, mode):
    """A closed terminal (SIGHUP), SIGQUIT, SIGUSR1 and SIGALRM stop as
    SIGTERM does: a queue's recording and a script's WaveWriter are whole,
    the receiver stopped; SIGQUIT still ends by SIGQUIT (a core file where
    allowed), but only after the files are done."""
    options = list(mode)
    if mode:
        options[-1] = str(free_port())
    stop_in_order(folder, sig, options)


def test_a_stop_does_not_wait_for_the_disk(folder):
    """The files are closed whole within the stop's grace time when the disk
    takes seconds to sync: closing a file does not wait for the disk."""
    stop_in_order(folder, signal.SIGTERM, [], env=slow_disk_env())


KILLED_LOOP = """
var iq = new IQData(); iq.loadFromFile("played.cs16");
var w = new WaveWriter(); w.createWavFile("loop.wav", %d, 2);
for (var n = 1; ; n++) { w.addSamples(iq); print("added " + n); sleep(200); }
""" % RATE


def read_killed_wav(path):
    """(frames the header declares, frames in the file) of a WAV file left
    by a kill; sox, Python's wave and libsndfile all read the declared ones,
    which are the played recording."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(WAV_HEADER_BYTES)
    at = head.find(b"data") + 8
    assert head[0:4] == b"RIFF" and at >= 8
    declared = int.from_bytes(head[at - 4:at], "little") // 4
    frames, rate = soundfile.read(path, dtype="int16")
    assert rate == RATE and len(frames) == declared
    with wave.open(path) as w:
        assert w.getnframes() == declared
    sox = subprocess.run(["sox", "--i", "-s", path], capture_output=True, text=True, timeout=30)
    assert sox.returncode == 0 and int(sox.stdout) == declared
    check_is_played_recording(frames.reshape(-1).astype(np.float64), 2.0)
    return declared, (size - at) // 4


def test_a_killed_recording_reads_up_to_its_last_seconds(folder):
    """kill -9 (an OOM kill, a crash) while a queue records a receiver and a
    script's WaveWriter writes a block every 200 ms: the headers were kept
    current every two seconds, so every reader reads each file but for its
    last two seconds: the script's last ten blocks at most, the receiver's
    last two seconds of samples (a second more for a late queue)."""
    model().tofile(os.path.join(folder, "played.cs16"))
    script = RECORD.replace("while (true) sleep(100);", 'createTask("loop.js"); while (true) sleep(100);')
    write_file(folder, "loop.js", KILLED_LOOP)
    cap = os.path.join(folder, "cap.wav")

    def seconds():
        return (os.path.getsize(cap) - WAV_HEADER_BYTES) / 4 / RATE if os.path.exists(cap) else 0

    with program_in_background(folder, script % "cap.wav") as (p, output):
        assert wait_until(lambda: (seconds() >= 5 and "added 16\n" in output()) or p.poll() is not None, 120), \
            output()
        assert p.poll() is None, output()
        p.send_signal(signal.SIGKILL)
        assert p.wait(30) == -signal.SIGKILL
    for name, most in [("cap.wav", 3 * RATE), ("loop.wav", 10 * N)]:
        declared, written = read_killed_wav(os.path.join(folder, name))
        assert written - most <= declared <= written, (name, declared, written)


@pytest.mark.parametrize("first,second", [(signal.SIGUSR1, signal.SIGINT), (signal.SIGINT, signal.SIGINT)],
                         ids=["SIGUSR1-then-SIGINT", "SIGINT-twice"])
def test_second_signal_still_finishes_the_headers(folder, first, second):
    """Two signals in a row end the program at once, yet every WAV file being
    written, by a queue or by a script, gets its header first."""
    model().tofile(os.path.join(folder, "played.cs16"))
    script = RECORD.replace("while (true) sleep(100);", 'createTask("loop.js"); while (true) sleep(100);')
    write_file(folder, "loop.js", WRITER_LOOP)
    path = os.path.join(folder, "cap.wav")
    with program_in_background(folder, script % "cap.wav") as (p, output):
        assert wait_until(lambda: (os.path.exists(path) and os.path.getsize(path) >= 600000
                                   and "looping" in output()) or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        send_two(p, first, second)
        rc = p.wait(30)
        out = output()
    assert rc in (-first, -second), out
    values, tolerance = read_wav(path)
    check_is_played_recording(values, tolerance)
    check_writer_wav(folder)


# What the program says when a receiver's block finds its consumer's queue
# full: the receiver runs on, the block is lost.
DROPPED = ("Soapy RX outqueue", "outQueue <<capture>> full")


def check_records_follow_the_stream(path, out):
    """Every record of the block record file is whole and holds the played
    samples from where its time stamp puts it in the receiver's stream, the
    records in the stream's order, none twice. The receiver stamps each
    block with the time of its first sample, dropped blocks counted in: an
    unpaced receiver outruns a writer that the machine holds back for a
    moment, and the blocks it then drops, said on the console, leave a gap
    between two records, never a record cut short, mixed or repeated."""
    with open(path, "rb") as f:
        records = read_records(f.read())
    assert records
    played = model().astype(np.float64)
    first, block = records[0][0], len(records[0][1]) // 2
    assert block > 0
    last = -1
    for stamp, values in records:
        # Stamps are whole ms: the error is far below half a block.
        index = round((stamp - first) * RATE / 1000 / block)
        assert index > last, "record of block %d after block %d: out of order or written twice" % (index, last)
        if index != last + 1:
            assert any(d in out for d in DROPPED), "blocks %d to %d missing, none said dropped\n%s" % (
                last + 1, index - 1, out)
        last = index
        start = index * block % N
        want = np.resize(np.roll(played, -2 * start), len(values))
        worst = np.max(np.abs(values - want))
        assert worst <= 0.01, "record of block %d differs from the played samples by %g" % (index, worst)


def at_most_a_gib():
    # The receiver is unpaced: were the signals lost, the program would write
    # at the disk's speed until the test gives up. A run writes tens of MB.
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 30, 1 << 30))
    no_core_file()


def test_second_signal_leaves_every_record_whole(folder):
    """Ctrl-C twice in quick succession while a queue writes block records
    as fast as the receiver delivers them: the forced end waits for the
    record being written, so every record in the file is whole and holds
    the played samples of its place in the stream. A few rounds: the end
    must find a record under way."""
    model().tofile(os.path.join(folder, "played.cs16"))
    path = os.path.join(folder, "cap.sdr")
    script = RECORD.replace("paced=1", "paced=0,slow_stop=1500") % "cap.sdr"
    for _ in range(5):
        if os.path.exists(path):
            os.unlink(path)
        with program_in_background(folder, script, preexec_fn=at_most_a_gib) as (p, output):
            assert wait_until(lambda: (os.path.exists(path) and os.path.getsize(path) >= 600000)
                              or p.poll() is not None, 60), output()
            assert p.poll() is None, output()
            send_two(p, signal.SIGINT, signal.SIGINT)
            rc = p.wait(30)
            out = output()
        assert rc == -signal.SIGINT, out
        check_records_follow_the_stream(path, out)


# A queue's recording onto a disk that dies after its first block: each
# write then takes 20 s (tests/doubles/slow_file), the header's too. One
# block: the header clock writes into that disk when the stop comes; two:
# the queue's writer does.
SLOW_QUEUE = """
var iq = new IQData(); iq.loadFromFile("played.cs16"); iq.setSampleRate(%d);
var q = Queues.create("slow"); q.writeToFile("slow.wav");
for (var n = 0; n < %%d; n++) q.enqueue(iq.part(0, 4800));
print("slow writing");
while (true) sleep(100);
""" % RATE


# A text appended to a file on that disk: the append, a write the forced
# end waits for, takes 20 s.
SLOW_APPEND = """
IO.fwrite("slow.wav", new Array(2001).join("x"));
print("slow writing");
IO.fappend("slow.wav", "more");
"""


@contextlib.contextmanager
def beside_a_slow_disk(folder, blocks=1, slow=None):
    """The recordings of stop_in_order (a queue's, a script's WaveWriter)
    and a third onto a dying disk (or the slow script given); yields the
    process and its console once all three write."""
    model().tofile(os.path.join(folder, "played.cs16"))
    script = RECORD.replace("while (true) sleep(100);",
                            'createTask("loop.js"); createTask("slow.js"); while (true) sleep(100);')
    write_file(folder, "loop.js", WRITER_LOOP)
    write_file(folder, "slow.js", slow or SLOW_QUEUE % blocks)
    env = dict(preload_env(os.environ["TAVEX_SLOW_FILE_LIB"]), TAVEX_SLOW_FILE="slow.wav", TAVEX_SLOW_FILE_MS="20000",
               TAVEX_SLOW_FILE_PAST="1000")
    path = os.path.join(folder, "cap.wav")
    with program_in_background(folder, script % "cap.wav", preexec_fn=no_core_file, env=env) as (p, output):
        assert wait_until(lambda: (os.path.exists(path) and os.path.getsize(path) >= 600000
                                   and "looping" in output() and "slow writing" in output())
                          or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        # The slow file's second block (and the header clock's) meet its disk.
        time.sleep(1.5)
        yield p, output


def check_healthy_files(folder):
    values, tolerance = read_wav(os.path.join(folder, "cap.wav"))
    check_is_played_recording(values, tolerance)
    check_writer_wav(folder)


@pytest.mark.parametrize("blocks", [1, 2], ids=["header-under-way", "samples-under-way"])
def test_a_slow_disk_holds_a_stop_no_longer_than_its_bound(folder, blocks):
    """A stop beside a file whose disk takes 20 s a write: the files on the
    healthy disk are whole, and the program ends within its bound of the
    signal (5 s) instead of waiting for that disk."""
    with beside_a_slow_disk(folder, blocks) as (p, output):
        _, out = stop_within_bound(p, output)
    check_healthy_files(folder)


def test_a_second_signal_cuts_a_wait_for_a_slow_disk_short(folder):
    """Once the stop waits for that disk (its grace time over), a second
    signal ends the program at once: within half a second, by that signal,
    the healthy files whole. What the stop waits for is a write on that
    disk (an append; a file's close is not waited for)."""
    with beside_a_slow_disk(folder, slow=SLOW_APPEND) as (p, output):
        p.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "Terminating." in output(), 10), output()
        time.sleep(2.5)
        assert p.poll() is None, output()
        rc, took, out = signal_until_end(p, output, signal.SIGINT)
    assert took <= SECOND_STOP_S + time_bound_ms(1000) / 1000, (took, out)
    assert rc == -signal.SIGINT, out
    check_healthy_files(folder)


# A recorder's queue full of blocks that its file's disk takes seconds to
# take (each write of 64 KiB 60 ms: about 1 MB/s), beside a healthy one.
BLOCK_FRAMES = 131072
BLOCKS = 25

BACKLOG = """
var queues = [];
function fill(name) {
    var q = Queues.create(name); q.writeToFile(name + ".wav");
    queues.push(q);
    for (var n = 0; n < %d; n++) {
        var iq = new IQData(); iq.setLength(%d); iq.setSampleRate(48000);
        q.enqueue(iq);
    }
}
fill("healthy"); fill("slow");
print("queued");
while (true) sleep(100);
""" % (BLOCKS, BLOCK_FRAMES)


def wav_frames(path):
    """(frames the header declares, whole frames in the file) of a 16-bit
    stereo WAV file."""
    with open(path, "rb") as f:
        head = f.read(WAV_HEADER_BYTES)
    declared = int.from_bytes(head[WAV_HEADER_BYTES - 4:], "little") // 4
    return declared, (os.path.getsize(path) - WAV_HEADER_BYTES) // 4


def test_a_stop_declares_what_a_slow_disk_took_and_names_what_it_did_not(folder):
    """SIGTERM while a queue's file on a slow disk has seconds of blocks to
    go: the program ends within its bound, every file's header declares the
    frames on its disk, and one line names the file cut short with the
    frames it did not write (the rest of the queue); the healthy file is
    whole and named by no line."""
    env = dict(preload_env(os.environ["TAVEX_SLOW_FILE_LIB"]), TAVEX_SLOW_FILE="slow.wav", TAVEX_SLOW_FILE_MS="60")
    slow, healthy = os.path.join(folder, "slow.wav"), os.path.join(folder, "healthy.wav")
    total = BLOCKS * BLOCK_FRAMES
    with program_in_background(folder, BACKLOG, preexec_fn=no_core_file, env=env) as (p, output):
        assert wait_until(lambda: ("queued" in output() and os.path.getsize(slow) > 200000
                                   and os.path.getsize(healthy) == WAV_HEADER_BYTES + 4 * total)
                          or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        _, out = stop_within_bound(p, output)
    assert wav_frames(healthy) == (total, total), out
    declared, on_disk = wav_frames(slow)
    assert declared == on_disk < total, (declared, on_disk, out)
    lines = [line for line in out.splitlines() if "cut short" in line]
    assert len(lines) == 1 and "slow.wav" in lines[0], out
    m = re.search(r"slow\.wav cut short by the program's end: (\d+) frames not written, (\d+) on disk", lines[0])
    assert m and int(m.group(2)) == on_disk, out
    # The rest of the queue; a block the writer had just taken may be missed.
    assert total - on_disk - BLOCK_FRAMES <= int(m.group(1)) <= total - on_disk, (m.group(1), on_disk, out)


# Recordings by queues onto one disk of 1 MB/s that they share (each write
# in its turn, tests/doubles/slow_file), a stop while each has seconds of
# blocks to go.
SHARED_BLOCKS = 16
SHARED_FRAMES = 65536
SHARED_RATE = 1000000

SHARED = """
var names = %s;
var queues = [];
for (var k = 0; k < names.length; k++) {
    var q = Queues.create("q" + k);
    if (!q.writeToFile(names[k])) throw "no recording " + names[k];
    queues.push(q);
    for (var n = 0; n < %d; n++) {
        var iq = new IQData(); iq.setLength(%d); iq.setSampleRate(48000);
        q.enqueue(iq);
    }
}
print("queued");
while (true) sleep(100);
"""

CUT = re.compile(r"(?:WAV )?file (\S+) cut short by the program's end: (\d+) frames not written, (\d+) on disk(.*)")


def shared_names(count):
    """count recordings: WAV files, and one raw file among four or more."""
    names = ["slow%d.wav" % k for k in range(count)]
    if count >= 4:
        names[-1] = "slow%d.cs16" % (count - 1)
    return names


@pytest.mark.parametrize("count", [1, 4, 16])
def test_a_stop_with_recordings_on_a_shared_slow_disk(folder, count):
    """SIGTERM 2 s into recordings that share a disk of 1 MB/s, each with
    16 blocks queued (1 MB/s gives each a few of them): the program ends
    within its bound; every file cut short (WAV or raw) is named in one
    line whose counts are true (not written and on disk add up to what was
    queued, on disk is what the file holds), and every WAV header declares
    exactly the frames in its file, unless the line says that a write had
    not returned (then it declares no more than the file holds)."""
    names = shared_names(count)
    env = dict(preload_env(os.environ["TAVEX_SLOW_FILE_LIB"]), TAVEX_SLOW_FILE="slow*",
               TAVEX_SLOW_FILE_RATE=str(SHARED_RATE))
    queued = SHARED_BLOCKS * SHARED_FRAMES
    script = SHARED % (repr(names).replace("'", '"'), SHARED_BLOCKS, SHARED_FRAMES)
    with program_in_background(folder, script, preexec_fn=no_core_file, env=env) as (p, output):
        assert wait_until(lambda: "queued" in output() or p.poll() is not None, 60), output()
        assert p.poll() is None, output()
        time.sleep(2)
        took, out = stop_within_bound(p, output)
    lines = {}
    for line in out.splitlines():
        m = CUT.search(line)
        if m:
            name = os.path.basename(m.group(1))
            assert name not in lines, out
            lines[name] = (int(m.group(2)), int(m.group(3)), "may hold more" in m.group(4))
    rows = []
    for name in names:
        path = os.path.join(folder, name)
        if name.endswith(".wav"):
            declared, in_file = wav_frames(path)
        else:
            declared, in_file = None, os.path.getsize(path) // 4
        rows.append((name, declared, in_file, lines.get(name)))
        assert in_file <= queued, rows
        if in_file < queued:
            assert name in lines, ("no line", rows, out)
        if name not in lines:
            assert declared in (None, in_file), rows
            continue
        not_written, on_disk, late = lines[name]
        assert not_written + on_disk == queued, ("counts", rows, out)
        if late:
            assert on_disk <= in_file and (declared is None or declared <= in_file), ("late", rows, out)
        else:
            assert on_disk == in_file and declared in (None, in_file), ("declared", rows, out)
    print("stop after %.2f s:" % took, rows)
