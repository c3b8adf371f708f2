"""Every bundled example runs to its end and says what it should."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from namespaces import need_private_mounts
from tavexrun import TAVEX, emulated

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")

# Entry scripts and a line each must print (scripts started by them are not listed).
CASES = [
    ("boot.js", "(boot:0)> UI has a GUI: false"),
    ("iqdata.js", "(boot:0)> cut and joined: 200 samples at 145.8 MHz"),
    ("floatdata.js", "(boot:0)> saved: true"),
    ("sharedmap.js", "(boot:0)> reader answered: {\"seen\":true}"),
    ("mailbox.js", "(boot:0)> from task 1: {\"step\":3}"),
    ("system.js", "(boot:0)> uname ran: true, says Linux"),
    ("adsb.js", "KLM1023"),
    ("receivers.js", "(boot:0)> receivers example done"),
    ("queues.js", "(task:1)> replayed 9600 samples in 4 blocks"),
]


@pytest.mark.parametrize("script,line", CASES)
def test_example_runs(script, line):
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "examples")
        shutil.copytree(EXAMPLES, work, symlinks=True)  # links stay links, as in a checkout
        r = subprocess.run([TAVEX, "-f", script], cwd=work, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    assert "unexpected end" not in r.stderr, r.stderr
    assert line in r.stdout
    assert r.stdout.endswith("\nNo running task, ending.\n\n")


def test_every_entry_script_is_covered():
    started_by_others = {"worker.js", "sharedmap_reader.js", "mailbox_worker.js", "queues_reader.js"}
    scripts = {f for f in os.listdir(EXAMPLES) if f.endswith(".js")}
    assert scripts - started_by_others == {c[0] for c in CASES}


def queues_on_a_full_disk(work, target):
    """The command that runs queues.js where tone.cs16 cannot be written:
    a 16 KiB tmpfs holding the two scripts (the recording takes 38 KB), or a
    link to /dev/full. The tmpfs is skipped, saying why, where no mount
    namespace can be made here (/dev/full covers a full disk there)."""
    if target == "dev-full":
        os.symlink("/dev/full", os.path.join(work, "tone.cs16"))
        return [TAVEX, "-f", "queues.js"], work
    need_private_mounts()
    full = os.path.join(work, "full")
    os.makedirs(full)
    # The shell execs the program itself: on a cross build, its emulator.
    cmd = ["unshare", "-m", "sh", "-c",
           'mount -t tmpfs -o size=16k tavex-full "$0" && cp queues.js queues_reader.js "$0" && cd "$0" && exec "$@"',
           full] + emulated([TAVEX, "-f", "queues.js"])
    return cmd, work


@pytest.mark.parametrize("target", ["tmpfs", "dev-full"])
def test_queues_on_a_full_disk_end_with_status_1(target):
    """It said "recorded 9600 samples" beside a 0-byte file and ended with
    status 0."""
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "examples")
        shutil.copytree(EXAMPLES, work, symlinks=True)
        run = queues_on_a_full_disk(work, target)
        r = subprocess.run(run[0], cwd=run[1], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "(boot:0)> " not in r.stdout and "(task:1)> " not in r.stdout, r.stdout
    ends = re.findall(r"\nTask 0 \[boot\] unexpected end: writing tone\.cs16 failed \(a full disk\?\): (\d+) bytes "
                      r"written, samples lost\n", r.stderr)
    assert len(ends) == 1 and int(ends[0]) < 9600 * 4, r.stderr


def test_queues_say_a_replay_that_fails():
    """The replaying task's failure was its own: the example ended with status 0."""
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "examples")
        shutil.copytree(EXAMPLES, work, symlinks=True)
        # The recording goes, the replay finds nothing to read.
        with open(os.path.join(work, "queues_reader.js"), "r+") as f:
            text = f.read()
            f.seek(0)
            f.write('IO.fdelete("tone.cs16");\n' + text)
        r = subprocess.run([TAVEX, "-f", "queues.js"], cwd=work, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "\nTask 1 [task] unexpected end: cannot replay tone.cs16\n" in r.stderr, r.stderr
    assert "\nTask 0 [boot] unexpected end: the replay of tone.cs16 failed (its task said why above)\n" in r.stderr
