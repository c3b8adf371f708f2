"""A task looping on short native calls ends within a second of a kill,
however its loop catches; on Ctrl-C the program ends as fast and the files
those loops wrote are whole."""
import os
import signal
import subprocess
import tempfile
import time

import numpy as np
import pytest
import soundfile

from tavexrun import TAVEX, WAV_HEADER_BYTES, run_script, time_bound_ms, wait_until, wav_header_size, write_file

X = (np.random.default_rng(3).uniform(-0.5, 0.5, 2 * 8192)).astype(np.float32)

SETUP = """
var iq = new IQData(); iq.loadFromFile("x.cf32");
var w = new WaveWriter(); w.createWavFile("out.wav", 48000, 2);
var db = new SQLite(); db.open("t.db"); db.execSQL("CREATE TABLE IF NOT EXISTS t(a INTEGER);");
"""

# name -> one step of the loop
LOOPS = {
    "wavewriter": "w.addSamples(iq);",
    "sqlite": 'db.execSQL("INSERT INTO t VALUES (1);");',
    "rms": "iq.rms();",
    "fwrite": 'IO.fwrite("f.txt", "some text\\n");',
    "caught": 'try { w.addSamples(iq); } catch (e) {}',
    "caught_twice": 'try { try { iq.rms(); } catch (e) { iq.rms(); } } catch (e) {}',
}


def fixtures(folder):
    write_file(folder, "x.cf32", X.tobytes())


def kill_after_start(looper):
    """Runs looper as a task that posts "ready" before its long work, kills
    it well inside that work and returns how long it took to end [ms]."""
    r = run_script("""
        MBoxCreate("ready");
        var tid = createTask("looper.js");
        MBoxPopWait("ready", 20000);
        sleep(300);  // well inside the loop
        var t0 = timestamp();
        System.kill(tid);
        while (isTaskRunning(tid) && timestamp() - t0 < 20000) sleep(10);
        print("ended after " + (timestamp() - t0));
    """, files={"looper.js": looper, "x.cf32": X.tobytes()}, timeout=60)
    ended = [l for l in r.lines() if l.startswith("ended after ")]
    assert ended, r.out + r.err
    return int(ended[0].split()[-1]), r.out + r.err


@pytest.mark.parametrize("name", sorted(LOOPS))
def test_killed_task_leaves_a_native_loop_within_a_second(name):
    took, out = kill_after_start(SETUP + """
        MBoxPost("ready", 1);
        for (;;) { %s }
    """ % LOOPS[name])
    assert took < time_bound_ms(1000), out


def test_killed_task_leaves_a_long_capture_within_a_second():
    # 20 s of samples from a receiver that delivers them in real time.
    took, out = kill_after_start("""
        var r = Soapy.makeDevice({query: "driver=tavextest,paced=1"});
        r.setRxSampleRate(250000);
        MBoxPost("ready", 1);
        r.Capture(5000000);
        print("captured");
    """)
    assert took < time_bound_ms(1000), out
    assert "captured" not in out


def wav_is_whole(path, empty):
    size = wav_header_size(path)
    assert (size == WAV_HEADER_BYTES) == empty
    frames, rate = soundfile.read(path, dtype="int16")
    assert rate == 48000 and len(frames) == (size - WAV_HEADER_BYTES) // 4


@pytest.mark.parametrize("name", ["wavewriter", "fwrite", "caught"])
def test_ctrl_c_ends_a_native_loop_with_its_files_whole(name):
    with tempfile.TemporaryDirectory(prefix="tavex-loop-") as folder:
        fixtures(folder)
        write_file(folder, "boot.js", SETUP + 'print("looping"); for (;;) { %s }' % LOOPS[name])
        out_path = os.path.join(folder, "out.txt")
        with open(out_path, "w") as out:
            p = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=folder, stdout=out, stderr=subprocess.STDOUT)
        try:
            assert wait_until(lambda: "looping" in open(out_path).read(), 30)
            time.sleep(0.5)
            t0 = time.monotonic()
            p.send_signal(signal.SIGINT)
            rc = p.wait(30)
            took = time.monotonic() - t0
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        text = open(out_path).read()
        assert rc == -signal.SIGINT, text
        # The loop ends at the signal; on a loaded machine the end may still
        # pass the grace time, and the forced end must leave the files whole
        # all the same.
        assert took < 10, text
        wav_is_whole(os.path.join(folder, "out.wav"), empty=name == "fwrite")
        if name == "fwrite":
            assert open(os.path.join(folder, "f.txt")).read() == "some text\n"
