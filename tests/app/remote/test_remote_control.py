"""Remote control on port 8001 keeps the process up and lists tasks."""
import errno
import json
import os
import signal
import subprocess
import tempfile
import time
import urllib.request

import pytest

from tavexrun import TAVEX, free_port, wait_until, write_file


def get_tasks(deadline):
    while time.time() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:8001/api/tasks", timeout=2) as r:
                return json.loads(r.read())
        except OSError:
            time.sleep(0.05)
    raise AssertionError("remote control did not answer")


def names_until(want, deadline):
    """Task names of the listing, polled until they are want or the deadline
    passes (the server may answer before the script has renamed its task)."""
    while True:
        names = [t["name"] for t in get_tasks(deadline)["tasks"]]
        if names == want or time.time() >= deadline:
            return names
        time.sleep(0.05)


def test_control_lists_tasks_and_keeps_process_alive():
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", 'rename("sleeper"); sleep(1500);')
        p = subprocess.Popen([TAVEX, "-c", "-f", "boot.js"], cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            assert names_until(["sleeper"], time.time() + 10) == ["sleeper"]
            # The boot task ends after its sleep; -c keeps the process up.
            assert names_until([], time.time() + 10) == []
            assert not wait_until(lambda: p.poll() is not None, 1.0)
            assert get_tasks(time.time() + 5)["tasks"] == []
        finally:
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=10)
        assert "[INFO] Running remote control on port 8001...Quit with CTRL+C\n" in out
        assert p.returncode == -signal.SIGTERM  # stopped, not failed


def test_control_with_missing_boot_file_returns_at_once_in_plain_mode():
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([TAVEX, "-c", "-f", "nothere.js"], cwd=d, capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert "Cannot start, [nothere.js] not valid." in r.stderr


@pytest.mark.parametrize("mode", [[], ["-w"]], ids=["plain", "web"])
def test_control_on_a_busy_port_ends_before_the_boot(mode):
    """-c asks for the remote control: without it nothing runs, and the
    status says so after one line naming the cause."""
    import socket
    with socket.socket() as busy, tempfile.TemporaryDirectory() as d:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("127.0.0.1", 8001))
        busy.listen(1)
        write_file(d, "boot.js", 'print("done");')
        if mode:
            mode = mode + ["-p", str(free_port())]
        r = subprocess.run([TAVEX, "-c", "-f", "boot.js"] + mode, cwd=d, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r.stderr
    assert r.stderr == "\33[43m[ERROR]\33[0m remote control server cannot listen on 127.0.0.1 port 8001: %s\n" % (
        os.strerror(errno.EADDRINUSE))
    assert "(boot:0)> done" not in r.stdout
    assert "Running remote control on port 8001" not in r.stdout
