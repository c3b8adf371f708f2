"""Without -w the script web server listens on 8080 only: when that port is
taken, WebServer.start() answers false with one line instead of parking the
task as if its pages were served. Run in a network namespace of its own, so
the test takes 8080 without meeting anything else on this machine."""
import os
import subprocess
import sys

import pytest

from namespaces import network_namespaces_missing
from tavexrun import TAVEX, emulated

BUSY = r"""
import socket, subprocess, sys
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
s = socket.socket()
s.bind(("0.0.0.0", 8080))
s.listen(1)
p = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=60)
print(p.stdout + p.stderr)
print("STATUS %d" % p.returncode)
"""

SCRIPT = """
var w = new WebServer("site");
print("added " + w.addHandler("/hello", "hello.js"));
print("start " + w.start());
"""


def test_start_on_a_taken_port_answers_false_with_one_line(tmp_path):
    why = network_namespaces_missing()
    if why:
        pytest.skip(why)
    (tmp_path / "boot.js").write_text(SCRIPT)
    r = subprocess.run(["unshare", "-n", sys.executable, "-c", BUSY] + emulated([os.path.abspath(TAVEX), "-f", "boot.js"]),
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    said = r.stdout
    assert "(boot:0)> added false" in said
    assert "(boot:0)> start false" in said
    assert said.count("WebServer::start() the web server is not listening on TCP port 8080") == 1, said
    assert "STATUS 0" in said

