"""The program finds a POST body's socket from its accept() notes wherever
its web server runs: also in a network namespace whose loopback is down
(reached over a veth pair from another namespace), and while another
process listens on 127.0.0.1 at its remote control's port. Either way the
body arrives and nothing says the sockets are looked for the slow way."""
import os
import socket
import subprocess
import sys

import pytest

from namespaces import need_network_namespaces
from tavexrun import TAVEX, Started, emulated, free_port, port_open, program_with_conf, wait_until, write_file

BOOT = """
System.setWebRoot("www");
var w = new WebServer();
w.addHandler("/form", "form.js");
print("READY");
w.start();
"""
FORM = 'sendHeader("text/plain"); sendResponse("a=" + getParameter("a"));'

# Whatever the notes' proof says about them.
SLOW_WAY = "looked for among all the process's descriptors"
PROOF_LINE = "seen accepted"

# A form POST to argv[1]:argv[2], retried while the server is not up yet;
# prints the status and the reply.
CLIENT = r"""
import http.client, sys, time
end = time.monotonic() + 30
while True:
    try:
        c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)
        c.request("POST", "/form", body="a=xyz", headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        print(r.status, r.read().decode())
        break
    except ConnectionRefusedError:
        if time.monotonic() > end:
            raise
        time.sleep(0.1)
"""


class Program(Started):
    """The program with -w on port, its scripts in root, run after prefix;
    its output (both streams) in lines."""

    def __init__(self, root, port, prefix=(), conf=None, options=()):
        scripts = os.path.join(str(root), "scripts")
        write_file(scripts, "boot.js", BOOT)
        write_file(scripts, "form.js", FORM)
        write_file(scripts, "www/index.html", "<p>static</p>")
        program = program_with_conf(str(root), conf) if conf is not None else TAVEX
        self.start(list(prefix) + emulated([program, "-w", "-p", str(port)] + list(options) +
                                           ["-d", scripts, "-f", "boot.js"]), scripts,
                   lambda: self.saw("(boot:0)> READY"))


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30)


class Namespaces:
    """Two network namespaces joined by a veth pair: the server's (self.srv,
    address self.srv_addr), whose lo stays down, and the client's
    (self.cli). Skips the test where namespaces cannot be made."""

    def __init__(self):
        need_network_namespaces()
        tag = os.getpid() % 100000
        self.srv, self.cli = "tvx-aps-%d" % tag, "tvx-apc-%d" % tag
        self.srv_addr, cli_addr = "10.77.0.1", "10.77.0.2"
        self.made = []
        try:
            for ns in (self.srv, self.cli):
                r = run("ip", "netns", "add", ns)
                if r.returncode != 0:
                    pytest.skip("no network namespace here: " + r.stderr.strip()[:200])
                self.made.append(ns)
            for cmd in (["ip", "-n", self.srv, "link", "add", "tvxs", "type", "veth", "peer", "name", "tvxc", "netns",
                         self.cli],
                        ["ip", "-n", self.srv, "addr", "add", self.srv_addr + "/24", "dev", "tvxs"],
                        ["ip", "-n", self.srv, "link", "set", "tvxs", "up"],
                        ["ip", "-n", self.cli, "addr", "add", cli_addr + "/24", "dev", "tvxc"],
                        ["ip", "-n", self.cli, "link", "set", "tvxc", "up"]):
                r = run(*cmd)
                assert r.returncode == 0, (cmd, r.stderr)
        except BaseException:
            self.close()
            raise

    def prefix(self, ns):
        return ["ip", "netns", "exec", ns]

    def close(self):
        for ns in self.made:
            run("ip", "netns", "del", ns)


@pytest.fixture
def namespaces():
    n = Namespaces()
    yield n
    n.close()


def test_a_server_without_loopback_finds_its_body_from_the_notes(tmp_path, namespaces):
    r = run("ip", "-n", namespaces.srv, "-o", "link", "show", "lo")
    assert "state DOWN" in r.stdout, r.stdout
    port = free_port()
    prog = Program(tmp_path, port, prefix=namespaces.prefix(namespaces.srv))
    try:
        post = subprocess.run(namespaces.prefix(namespaces.cli) +
                              [sys.executable, "-c", CLIENT, namespaces.srv_addr, str(port)],
                              capture_output=True, text=True, timeout=60)
    finally:
        prog.close()
    assert post.stdout == "200 a=xyz\n", (post.stdout, post.stderr, prog.lines[-20:])
    said = [l for l in prog.lines if SLOW_WAY in l or PROOF_LINE in l]
    assert said == [], said


def test_another_process_on_the_loopback_port_leaves_the_notes_trusted(tmp_path):
    # The remote control, the program's first server, listens on 127.0.0.2;
    # 127.0.0.1 at its port is this test's.
    control, web = free_port(), free_port()
    other = socket.socket()
    try:
        other.bind(("127.0.0.1", control))
        other.listen(8)
        prog = Program(tmp_path, web, conf="[remote_control]\nlisten = 127.0.0.2:%d\n" % control, options=["-c"])
        try:
            assert wait_until(lambda: port_open(web), 30), prog.lines[-20:]
            post = subprocess.run([sys.executable, "-c", CLIENT, "127.0.0.1", str(web)], capture_output=True,
                                  text=True, timeout=60)
        finally:
            prog.close()
    finally:
        other.close()
    assert post.stdout == "200 a=xyz\n", (post.stdout, post.stderr, prog.lines[-20:])
    said = [l for l in prog.lines if SLOW_WAY in l or PROOF_LINE in l]
    assert said == [], said
