"""A WAV file whose disk stops answering while it is open holds no task at
its close: a task that closes it (or ends, or is killed, holding it) ends
when killed, within a second, and the program still ends; the close answers
false with one line naming the file, and the file is given back (its final
header written, its descriptor closed) once the disk answers. The disk is
tests/doubles/slow_file: writes to hung.wav past its first samples never
return, or take seconds."""
import json
import os
import re

import pytest

import wavfiles
from tavexrun import (OUT_JS, program_in_background, preload_env, run_script, stop_within_bound, time_bound_ms, values,
                      wait_until, write_file)

FRAMES = 4800

# The recording: made, its first samples written (after which its disk
# hangs), then what the mode does with it. "closing" exists once the task
# is about to do it.
HOLDER = """
var iq = new IQData(); iq.setLength(%d); iq.setSampleRate(48000);
var w = new WaveWriter();
if (!w.createWavFile("hung.wav", 48000, 2) || !w.addSamples(iq)) throw "no recording";
var mode = argv(0);
// The header clock's round meets the disk first, or the close's own write.
if (mode != "close at once") sleep(1500);
MBoxCreate("closing");
if (mode == "close" || mode == "close at once") print("closed: " + w.close());
else if (mode == "killed holding it") while (true) sleep(1000);
""" % FRAMES

KILLER = OUT_JS + """
var t = createTask("holder.js", argv(0));
while (!MBoxExists("closing") && isTaskRunning(t)) sleep(10);
sleep(300);
if (argv(0) == "ends holding it") {
    waitTask(t);
} else {
    var t0 = Date.now();
    System.kill(t);
    while (isTaskRunning(t) && Date.now() - t0 < 30000) sleep(10);
    out(isTaskRunning(t));
    out(Date.now() - t0);
}
"""


def hung_env(ms="never"):
    return dict(preload_env(os.environ["TAVEX_SLOW_FILE_LIB"]), TAVEX_SLOW_FILE="hung*.wav", TAVEX_SLOW_FILE_MS=ms,
                TAVEX_SLOW_FILE_PAST="1000")


GIVE_UP = "cannot write the header of WAV file hung.wav"


@pytest.mark.parametrize("mode", ["close", "close at once", "killed holding it", "ends holding it"])
def test_a_hung_disk_holds_no_task_at_the_close(mode):
    """The task is killed within a second whether it is in close() waiting
    for the clock's header write or for its own, or holds the file; one
    that ends holding the file ends too. The program then ends (its end
    waits for the tasks' finalizers), and the file is named in one line."""
    r = run_script(KILLER, args=mode, files={"holder.js": HOLDER}, env=hung_env(), timeout=60)
    assert r.rc == 0, r.err
    if mode != "ends holding it":
        running, lag = values(r)
        assert not running
        assert lag <= time_bound_ms(1000), lag
    lines = [line for line in r.err.splitlines() if GIVE_UP in line]
    assert len(lines) == 1, r.err


def holds(pid, name):
    """Whether the process has a descriptor open on a file called name."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.path.basename(os.readlink(os.path.join(fds, fd))) == name:
                return True
        except OSError:
            pass
    return False


def test_a_slow_disk_gets_the_file_back_when_it_answers(tmp_path):
    """A close killed while its disk takes 3 s a write: the task ends within
    a second, and once the disk answers the file gets its final header
    (every frame declared) and is closed, while the program runs on."""
    folder = str(tmp_path)
    write_file(folder, "holder.js", HOLDER)
    script = KILLER + 'print("measured"); while (true) sleep(100);\n'
    with program_in_background(folder, script, options=("--args", "close at once"), env=hung_env("3000")) as (p, output):
        assert wait_until(lambda: "(boot:0)> measured" in output() or p.poll() is not None, 30), output()
        running, lag = [json.loads(v) for v in re.findall(r"\(boot:0\)> (false|true|\d+)\n", output())][:2]
        assert not running and lag <= time_bound_ms(1000), output()
        path = os.path.join(folder, "hung.wav")
        assert wait_until(lambda: not holds(p.pid, "hung.wav"), 30), output()
        assert wavfiles.header(path)[3] == 4 * FRAMES == os.path.getsize(path) - 80, output()
        assert p.poll() is None, output()
    assert output().count(GIVE_UP) == 1, output()


def test_a_stop_ends_a_program_whose_task_waits_in_a_close(tmp_path):
    """SIGTERM while a task waits in close() for a disk that never answers:
    the program ends by the signal within its bound."""
    folder = str(tmp_path)
    write_file(folder, "holder.js", HOLDER)
    script = OUT_JS + """
    var t = createTask("holder.js", "close");
    while (!MBoxExists("closing")) sleep(10);
    sleep(300);
    print("in close");
    while (true) sleep(100);
    """
    with program_in_background(folder, script, options=("--args", ""), env=hung_env()) as (p, output):
        assert wait_until(lambda: "in close" in output() or p.poll() is not None, 30), output()
        assert p.poll() is None, output()
        stop_within_bound(p, output)


# A queue recording onto that disk: its writer is caught in its first
# block's samples past the header, a second block queued behind it, when
# the task stops the queue.
QUEUE_HOLDER = """
var q = Queues.create("hung");
if (!q.writeToFile("hung.wav")) throw "no recording";
for (var n = 0; n < 2; n++) {
    var iq = new IQData(); iq.setLength(%d); iq.setSampleRate(48000);
    q.enqueue(iq);
}
sleep(1500);
MBoxCreate("closing");
print("stopped: " + q.stop());
""" % FRAMES


def test_a_hung_disk_holds_no_task_in_a_queue_stop():
    """The task is killed within a second while its queue's stop() waits
    for a writer caught in a disk that never answers, and the program then
    ends."""
    r = run_script(KILLER, args="queue stop", files={"holder.js": QUEUE_HOLDER}, env=hung_env(), timeout=60)
    assert r.rc == 0, r.err
    running, lag = values(r)
    assert not running, r.err
    assert lag <= time_bound_ms(1000), lag


def test_a_stop_says_a_write_its_disk_never_returned(tmp_path):
    """SIGTERM while a queue's writer and the header clock are caught in a
    disk that never answers: the program ends within its bound, and one
    line names the file with its frames not written and on disk (adding up
    to what was queued) and says that it may hold more than its header
    declares, which declares no more than the file holds."""
    folder = str(tmp_path)
    script = QUEUE_HOLDER.replace('MBoxCreate("closing");\nprint("stopped: " + q.stop());',
                                  'print("writing");\nwhile (true) sleep(100);')
    with program_in_background(folder, script, options=("--args", ""), env=hung_env()) as (p, output):
        assert wait_until(lambda: "writing" in output() or p.poll() is not None, 30), output()
        assert p.poll() is None, output()
        _, out = stop_within_bound(p, output)
    lines = [line for line in out.splitlines() if "hung.wav cut short" in line]
    assert len(lines) == 1 and "may hold more than its header declares" in lines[0], out
    m = re.search(r"(\d+) frames not written, (\d+) on disk", lines[0])
    path = os.path.join(folder, "hung.wav")
    in_file = (os.path.getsize(path) - 80) // 4
    assert m and int(m.group(1)) + int(m.group(2)) == 2 * FRAMES and int(m.group(2)) <= in_file, (in_file, out)
    assert wavfiles.header(path)[3] // 4 <= in_file, out
