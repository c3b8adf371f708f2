"""Files that are not what a script names them as: named pipes without a
peer, and recordings that claim more samples than they hold. Every case runs
in a process of its own: none may hang it, hold up the other tasks' file
functions or take more memory than the file's bytes."""
import os
import struct
import threading

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def run_in(folder, script, **kw):
    r = run_script(PRELUDE + script, folder=str(folder), timeout=60, **kw)
    assert r.rc == 0, r.err
    return r


# A call on a named pipe that no process has open, and what it answers at
# once: files to read are regular files only, and nothing waits for a peer.
PIPE_CALLS = [
    ("IO.fread('p')", "undefined"),
    ("IO.getfsize('p')", 0),
    ("TLE.loadTLE('p')", []),
    ("new IQData().loadFromFile('p.cf32')", False),
    ("new IQData().loadFromFile('p.cs16')", False),
    ("new IQData().loadFromFile('p.wav')", False),
    ("new IQData().loadFromFile('p.sdr')", False),
    ("new IQData().loadFromFile('p.rec')", False),
    ("Queues.create('q1').readFromFile('p.cf32')", False),
    ("Queues.create('q2').readFromFile('p.wav')", False),
    ("Queues.create('q3').readFromFile('p.sdr')", False),
    ("new WaveWriter().createWavFile('p.wav', 8000)", False),
    ("(function () { var d = new IQData(); d.setLength(4); return d.saveToFile('p.wav'); })()", False),
    ("IO.FTPSend({host: '127.0.0.1', user: 'u', password: 'p'}, 'p')", -5),
]


@pytest.mark.parametrize("call, answer", PIPE_CALLS, ids=[c for c, _ in PIPE_CALLS])
def test_a_pipe_without_peer_is_refused_at_once(tmp_path, call, answer):
    for name in ("p", "p.cf32", "p.cs16", "p.wav", "p.sdr", "p.rec"):
        os.mkfifo(str(tmp_path / name))
    r = run_in(tmp_path, "out(%s);\nout(IO.fwritestr('after.txt', 'x'));" % call)
    assert values(r) == [answer, 1]


@pytest.mark.parametrize("blocked", [
    "IO.fwrite('p', 'to nobody')",
    "IO.fappend('p', 'to nobody')",
    "IO.fwritestr('p', 'to nobody')",
])
def test_a_task_writing_to_a_pipe_without_reader_holds_nobody_and_is_killed(tmp_path, blocked):
    # A writer waits for a reader, as writers of pipes do, but under no lock
    # that other tasks need, and a kill ends the wait.
    os.mkfifo(str(tmp_path / "p"))
    (tmp_path / "s.tle").write_text("ISS\n1 25544U 98067A   24001.50000000  .00016717  00000-0  10270-3 0  9991\n"
                                    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308432212\n")
    r = run_in(tmp_path, """
        var t = createTask("writer.js");
        sleep(300);
        out(isTaskRunning(t));
        out([IO.fwrite("other.txt", "abc"), IO.fread("other.txt"), IO.getfsize("other.txt"),
             TLE.loadTLE("s.tle").length]);
        out(isTaskRunning(t));
        out(System.kill(t));
        waitTask(t);
        out(isTaskRunning(t));
        """, files={"writer.js": "%s;\nprint('not waiting');" % blocked})
    assert values(r) == [True, [3, "abc", 3, 1], True, True, False]
    assert "not waiting" not in r.out
    # Ended by the kill: in the write, or at the print after it.
    assert "Task 1 [task] killed\n" in r.err


def test_a_pipe_with_a_reader_is_written_through(tmp_path):
    fifo = str(tmp_path / "p")
    os.mkfifo(fifo)
    got = []

    def reader():
        with open(fifo, "rb") as f:
            got.append(f.read())

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    payload = "x" * 200000  # more than a pipe holds: the writer waits for room
    r = run_in(tmp_path, "out(IO.fwrite('p', '%s'));" % payload)
    t.join(30)
    assert values(r) == [len(payload)]
    assert got == [payload.encode()]


def test_a_pipe_with_a_writer_is_still_not_read(tmp_path):
    fifo = str(tmp_path / "p")
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR)  # a peer on both ends: opening would not block
    try:
        os.write(fd, b"data")
        r = run_in(tmp_path, "out(IO.fread('p')); out(TLE.loadTLE('p'));")
    finally:
        os.close(fd)
    assert values(r) == ["undefined", []]


# ---------------------------------------------------------------------------
# Recordings whose headers claim more than the file holds.

HEADER = "<IdffII4I6si"  # 54 bytes: version, centre, offset, rate, -, format, -, -, count


def rf_header(count, version=2, fmt=2, centre=145e6, rate=250000.0):
    return struct.pack(HEADER, version, centre, 0.0, rate, 0, fmt, 0, 0, 0, 0, b"\0" * 6, count)


def sample(i):
    return struct.pack("<ff", i / 10, -i / 10)


# file bytes, the samples that loading the file holds (None: nothing loaded)
CLAIMS = [
    # 62 bytes claiming 134 M samples: the one sample there is
    (rf_header(134217728) + sample(1), 1),
    (rf_header(2147483647) + sample(1) + sample(2) + b"\x01\x02\x03", 3),
    # a complete first block, then a second one claiming far more
    (rf_header(2) + sample(1) + sample(2) + rf_header(100000000) + sample(3), 3),
    # metadata section first (version 1), then the claim
    (rf_header(4, version=1) + b"meta" + rf_header(50000000) + sample(7), 1),
    # a claim and no payload at all
    (rf_header(134217728), None),
    # payload of another format, also claiming much: nothing read
    (rf_header(134217728, fmt=1) + sample(1), None),
]


@pytest.mark.parametrize("content, held", CLAIMS, ids=range(len(CLAIMS)))
def test_a_block_recording_holds_what_its_bytes_fill(tmp_path, content, held):
    (tmp_path / "claim.rec").write_bytes(content)
    r = run_in(tmp_path, """
        var d = new IQData();
        var ok = d.loadFromFile("claim.rec");
        out([ok, ok ? d.getLength() : null]);
        """)
    assert values(r) == [[held is not None, held]]
