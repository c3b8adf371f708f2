"""Remote control (-c) keeps the process up and lists tasks; its address and
port come from remote_control/listen (each program here on a free port)."""
import errno
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

from tavexrun import control_program, free_port, program_with_conf, wait_until, write_file


def get_tasks(port, deadline):
    while time.time() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/tasks" % port, timeout=2) as r:
                return json.loads(r.read())
        except OSError:
            time.sleep(0.05)
    raise AssertionError("remote control did not answer")


def names_until(port, want, deadline):
    """Task names of the listing, polled until they are want or the deadline
    passes (the server may answer before the script has renamed its task)."""
    while True:
        names = [t["name"] for t in get_tasks(port, deadline)["tasks"]]
        if names == want or time.time() >= deadline:
            return names
        time.sleep(0.05)


def test_control_lists_tasks_and_keeps_process_alive():
    with tempfile.TemporaryDirectory() as d:
        program, port = control_program(d)
        write_file(d, "boot.js", 'rename("sleeper"); sleep(1500);')
        p = subprocess.Popen([program, "-c", "-f", "boot.js"], cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            assert names_until(port, ["sleeper"], time.time() + 10) == ["sleeper"]
            # The boot task ends after its sleep; -c keeps the process up.
            assert names_until(port, [], time.time() + 10) == []
            assert not wait_until(lambda: p.poll() is not None, 1.0)
            assert get_tasks(port, time.time() + 5)["tasks"] == []
        finally:
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=10)
        assert "[INFO] Running remote control on port %d at 127.0.0.1...Quit with CTRL+C\n" % port in out
        assert p.returncode == -signal.SIGTERM  # stopped, not failed


def run_through_api(port, script):
    req = urllib.request.Request("http://127.0.0.1:%d/api/tasks" % port, data=b"command=run&script=" + script,
                                 method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


@pytest.mark.parametrize("mode, boot, said", [
    (["-w"], None, "\33[43m[ERROR]\33[0m could not find file nothere.js\n"),
    (["-w"], "throw new Error('broken');", "\nTask 0 [boot] unexpected end: Error: broken"),
    ([], "throw new Error('broken');", "\nTask 0 [boot] unexpected end: Error: broken"),
], ids=["web-missing", "web-throws", "plain-throws"])
def test_control_stays_up_after_a_failed_boot_for_a_script_given_later(mode, boot, said):
    """With -c the program serves the remote control, so that a script can
    be given later: a boot that cannot be loaded (web mode) or that throws
    left it ended with status 1. It says the failure and stays up; stopped,
    it ends by the signal."""
    with tempfile.TemporaryDirectory() as d:
        program, port = control_program(d)
        write_file(d, "late.js", 'print("given later");')
        name = "nothere.js"
        if boot is not None:
            name = "boot.js"
            write_file(d, name, boot)
        if mode:
            mode = mode + ["-p", str(free_port())]
        p = subprocess.Popen([program, "-c", "-d", d, "-f", name] + mode, cwd=d, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        try:
            assert get_tasks(port, time.time() + 20) is not None
            assert names_until(port, [], time.time() + 10) == []
            assert not wait_until(lambda: p.poll() is not None, 1.0)
            assert run_through_api(port, b"late.js") == 200
            assert names_until(port, [], time.time() + 10) == []
            assert p.poll() is None
        finally:
            p.send_signal(signal.SIGTERM)
            out, _ = p.communicate(timeout=20)
        assert said in out, out
        assert "[INFO] Running remote control on port %d at 127.0.0.1...Quit with CTRL+C\n" % port in out
        assert re.search(r"^\(api:\d+\)> given later$", out, re.M), out
        assert p.returncode == -signal.SIGTERM, out


def test_control_with_missing_boot_file_in_plain_mode_ends_at_once_with_status_1():
    """Only web mode keeps the remote control up without a boot script."""
    with tempfile.TemporaryDirectory() as d:
        program, _ = control_program(d)
        r = subprocess.run([program, "-c", "-f", "nothere.js"], cwd=d, capture_output=True, text=True, timeout=20)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "\33[43m[ERROR]\33[0m Cannot start, [nothere.js] not valid.\n" in r.stderr


@pytest.mark.parametrize("mode", [[], ["-w"]], ids=["plain", "web"])
def test_control_on_a_busy_port_ends_before_the_boot(mode):
    """-c asks for the remote control: without it nothing runs, and the
    status says so after one line naming the cause."""
    with socket.socket() as busy, tempfile.TemporaryDirectory() as d:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        program, _ = control_program(d, port=port)
        write_file(d, "boot.js", 'print("done");')
        if mode:
            mode = mode + ["-p", str(free_port())]
        r = subprocess.run([program, "-c", "-f", "boot.js"] + mode, cwd=d, capture_output=True, text=True,
                           timeout=30)
    assert r.returncode == 1, r.stderr
    assert r.stderr == "\33[43m[ERROR]\33[0m remote control server cannot listen on 127.0.0.1 port %d: %s\n" % (
        port, os.strerror(errno.EADDRINUSE))
    assert "(boot:0)> done" not in r.stdout
    assert "Running remote control" not in r.stdout


@pytest.mark.parametrize("value, why", [
    ("127.0.0.1:99999", "listen port [99999] is not a TCP port (1 to 65535)"),
    ("127.0.0.1:http", "listen port [http] is not a TCP port (1 to 65535)"),
    ("localhost:9100", "listen address [localhost] is not a numeric IPv4 or IPv6 address"),
    ("[::1", "[[::1] is not [IPv6 address] or [IPv6 address]:port"),
])
def test_a_bad_listen_value_ends_before_the_boot(value, why):
    with tempfile.TemporaryDirectory() as d:
        program = program_with_conf(d, "[remote_control]\nlisten = %s\n" % value)
        write_file(d, "boot.js", 'print("done");')
        r = subprocess.run([program, "-c", "-f", "boot.js"], cwd=d, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r.stderr
    assert r.stderr == "\33[43m[ERROR]\33[0m remote control server: remote_control/listen in %s: %s\n" % (
        os.path.join(d, "bin", "conf", "tavex.conf"), why)
    assert "(boot:0)> done" not in r.stdout
    # Without -c the key is not read.
    with tempfile.TemporaryDirectory() as d:
        program = program_with_conf(d, "[remote_control]\nlisten = %s\n" % value)
        write_file(d, "boot.js", 'print("done");')
        r = subprocess.run([program, "-f", "boot.js"], cwd=d, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "(boot:0)> done" in r.stdout, r.stderr
