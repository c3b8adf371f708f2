"""Every bundled example runs to its end and says what it should."""
import os
import shutil
import subprocess
import tempfile

import pytest

from tavexrun import TAVEX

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
