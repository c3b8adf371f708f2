"""Module IO uploads: FTP to a pyftpdlib server and SFTP to a small paramiko
SSH server that hands the "sftp" subsystem to OpenSSH's sftp-server, both on
free loopback ports; kills during transfers to servers that never answer."""
import json
import os
import socket
import subprocess
import threading

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

paramiko = pytest.importorskip("paramiko")
pyftpdlib_servers = pytest.importorskip("pyftpdlib.servers")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402

PRELUDE = OUT_JS + ERR_TEXT_JS
PASSWORD = "p@ss:w/rd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def run(script, folder, **kw):
    return run_ok(PRELUDE + script, folder=str(folder), **kw)


# ---------------------------------------------------------------------------
# FTP

@pytest.fixture
def ftp(tmp_path):
    root = tmp_path / "ftproot"
    (root / "up" / "deep").mkdir(parents=True)
    auth = DummyAuthorizer()
    auth.add_user("u", PASSWORD, str(root), perm="elradfmwMT")
    handler = type("H", (FTPHandler,), {"authorizer": auth})
    server = pyftpdlib_servers.ThreadedFTPServer(("127.0.0.1", 0), handler)
    t = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.1}, daemon=True)
    t.start()
    yield root, server.address[1]
    server.close_all()
    t.join(5)


PAYLOAD = bytes(range(256)) * 300 + b"end"


@pytest.mark.parametrize("passive", [False, True])
def test_ftp_upload_is_byte_identical(ftp, tmp_path, passive):
    root, port = ftp
    work = tmp_path / "work"
    work.mkdir()
    (work / "data.bin").write_bytes(PAYLOAD)
    opts = {"host": "127.0.0.1:%d" % port, "user": "u", "password": PASSWORD, "passive": passive}
    r = run("""
        var o = %s;
        out(IO.FTPSend(o, "data.bin"));
        o.destination_folder = "/up/deep";
        out(IO.FTPSend(o, "data.bin"));
        o.destination_folder = "";
        out(IO.FTPSend(o, "./data.bin"));
    """ % json.dumps(opts), work)
    assert values(r) == [1, 1, 1]
    assert (root / "data.bin").read_bytes() == PAYLOAD
    assert (root / "up" / "deep" / "data.bin").read_bytes() == PAYLOAD
    assert PASSWORD not in r.out + r.err


def test_ftp_codes(ftp, tmp_path):
    root, port = ftp
    (tmp_path / "f.txt").write_text("x")
    host = "127.0.0.1:%d" % port
    r = run("""
        var h = %s, p = %s;
        out(IO.FTPSend({user: "u", password: p}, "f.txt"));
        out(IO.FTPSend({host: h, password: p}, "f.txt"));
        out(IO.FTPSend({host: h, user: "u"}, "f.txt"));
        out(IO.FTPSend({host: h, user: "u", password: p}, ""));
        out(IO.FTPSend({host: h, user: "u", password: p}));
        out(IO.FTPSend({host: h, user: "u", password: p}, "missing.txt"));
        out(IO.FTPSend({host: h, user: "u", password: "wrong"}, "f.txt"));
        out(IO.FTPSend({host: h, user: "u", password: p, destination_folder: new Array(1100).join("d")}, "f.txt"));
        out(IO.FTPSend(5, "f.txt"));
    """ % (json.dumps(host), json.dumps(PASSWORD)), tmp_path)
    # A missing second argument reads "undefined": no such file.
    assert values(r) == [-1, -2, -3, -4, -5, -5, -6, -6, -1]
    assert "curl_easy_perform() failed: Login denied" in r.err
    assert "ddddd" not in r.err and PASSWORD not in r.err


@pytest.fixture
def silent_server():
    """Accepts connections and never says a word."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    yield s.getsockname()[1]
    s.close()


def test_killed_uploads_end_at_once(silent_server, tmp_path):
    (tmp_path / "f.txt").write_text("x")
    (tmp_path / "ftp.js").write_text(
        "IO.FTPSend({host: '127.0.0.1:%d', user: 'u', password: 'p'}, 'f.txt');" % silent_server)
    (tmp_path / "sftp.js").write_text(
        "IO.SFTPSend({host: '127.0.0.1', tcp_port: %d, user: 'u', password: 'p', destination_folder: '/tmp'},"
        " 'f.txt');" % silent_server)
    r = run("""
        ["ftp.js", "sftp.js"].forEach(function (f) {
            var t = createTask(f);
            sleep(300);
            var t0 = timestamp();
            System.kill(t);
            waitTask(t);
            out([f, timestamp() - t0 < 1500]);
        });
    """, tmp_path)
    assert values(r) == [["ftp.js", True], ["sftp.js", True]]


# ---------------------------------------------------------------------------
# SFTP

class SshPeer:
    """One user by password; the "sftp" subsystem runs OpenSSH's sftp-server."""

    def __init__(self):
        self.key = paramiko.ECDSAKey.generate()
        self.auth_attempts = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.transports = []
        self.running = True
        threading.Thread(target=self.accept, daemon=True).start()

    def known_hosts_line(self, key=None):
        key = key or self.key
        return "[127.0.0.1]:%d %s %s\n" % (self.port, key.get_name(), key.get_base64())

    def accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = paramiko.Transport(conn)
            t.add_server_key(self.key)
            self.transports.append(t)
            peer = self

            class Server(paramiko.ServerInterface):
                def get_allowed_auths(self, username):
                    return "password"

                def check_auth_password(self, username, password):
                    peer.auth_attempts += 1
                    ok = username == "u" and password == PASSWORD
                    return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

                def check_channel_request(self, kind, chanid):
                    return paramiko.OPEN_SUCCEEDED if kind == "session" else \
                        paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

                def check_channel_subsystem_request(self, channel, name):
                    if name != "sftp":
                        return False
                    threading.Thread(target=peer.pump, args=(channel,), daemon=True).start()
                    return True

            try:
                t.start_server(server=Server())
            except Exception:
                pass

    @staticmethod
    def pump(chan):
        proc = subprocess.Popen([SFTP_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def out():
            while True:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                chan.sendall(data)
            chan.send_exit_status(0)
            chan.close()

        threading.Thread(target=out, daemon=True).start()
        while True:
            data = chan.recv(65536)
            if not data:
                break
            proc.stdin.write(data)
            proc.stdin.flush()
        proc.stdin.close()
        proc.wait(10)

    def close(self):
        self.running = False
        self.sock.close()
        for t in self.transports:
            t.close()


@pytest.fixture
def ssh(tmp_path):
    peer = SshPeer()
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "known_hosts").write_text(peer.known_hosts_line())
    dest = tmp_path / "remote"
    dest.mkdir()
    yield peer, home, dest
    peer.close()


def sftp_opts(peer, dest, **kw):
    o = {"host": "127.0.0.1", "tcp_port": peer.port, "user": "u", "password": PASSWORD,
         "destination_folder": str(dest)}
    o.update(kw)
    return json.dumps(o)


def test_sftp_upload_and_empty_file(ssh, tmp_path):
    peer, home, dest = ssh
    work = tmp_path / "work"
    work.mkdir()
    (work / "data.bin").write_bytes(PAYLOAD * 3)
    (work / "empty.txt").write_bytes(b"")
    r = run("""
        out(IO.SFTPSend(%s, "data.bin"));
        out(IO.SFTPSend(%s, "empty.txt"));
    """ % (sftp_opts(peer, dest), sftp_opts(peer, dest)), work, env={"HOME": str(home)})
    assert values(r) == [len(PAYLOAD) * 3, 0]
    assert (dest / "data.bin").read_bytes() == PAYLOAD * 3
    assert (dest / "empty.txt").read_bytes() == b""
    assert oct((dest / "data.bin").stat().st_mode & 0o777) == oct(0o644 & ~get_umask())


def get_umask():
    m = os.umask(0)
    os.umask(m)
    return m


@pytest.mark.parametrize("known", ["missing", "wrong", "nofile"])
def test_sftp_unknown_host_key_stops_before_the_password(ssh, tmp_path, known):
    peer, home, dest = ssh
    kh = home / ".ssh" / "known_hosts"
    if known == "missing":
        kh.write_text("[127.0.0.1]:1 %s %s\n" % (peer.key.get_name(), peer.key.get_base64()))
    elif known == "wrong":
        kh.write_text(peer.known_hosts_line(paramiko.ECDSAKey.generate()))
    else:
        kh.unlink()
    (tmp_path / "f.txt").write_text("x")
    r = run("out(IO.SFTPSend(%s, 'f.txt'));" % sftp_opts(peer, dest), tmp_path, env={"HOME": str(home)})
    assert values(r) == [-103]
    assert peer.auth_attempts == 0
    assert not (dest / "f.txt").exists()


def test_sftp_codes(ssh, tmp_path):
    peer, home, dest = ssh
    (tmp_path / "f.txt").write_text("x")
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    r = run("""
        var full = %s;
        function without(k) { var o = JSON.parse(JSON.stringify(full)); delete o[k]; return o; }
        out(IO.SFTPSend(without("host"), "f.txt"));
        out(IO.SFTPSend(without("user"), "f.txt"));
        out(IO.SFTPSend(without("password"), "f.txt"));
        out(IO.SFTPSend(without("destination_folder"), "missing.txt"));
        out(IO.SFTPSend(full, ""));
        out(IO.SFTPSend(full, "missing.txt"));
        out(IO.SFTPSend(%s, "f.txt"));
        out(IO.SFTPSend(%s, "f.txt"));
        out(IO.SFTPSend(%s, "f.txt"));
        out(IO.SFTPSend(%s, "f.txt"));
    """ % (sftp_opts(peer, dest), sftp_opts(peer, dest, password="bad"),
           sftp_opts(peer, dest, tcp_port=closed_port), sftp_opts(peer, dest, host="localhost"),
           sftp_opts(peer, dest, destination_folder=str(dest / "nowhere"))), tmp_path, env={"HOME": str(home)})
    assert values(r) == [-1, -2, -3, -4, -6, -7, -104, -101, -101, -106]
    assert "IO.SFTPSend() failed to connect to [127.0.0.1:%d] !" % closed_port in r.err
    assert PASSWORD not in r.err


def test_two_tasks_upload_at_once(ssh, tmp_path):
    peer, home, dest = ssh
    for i in range(2):
        (tmp_path / ("f%d.bin" % i)).write_bytes(PAYLOAD * (i + 2))
    (tmp_path / "up.js").write_text("IO.SFTPSend(%s, argv(0));" % sftp_opts(peer, dest))
    r = run("""
        var ts = ["f0.bin", "f1.bin"].map(function (f) { return createTask("up.js", f); });
        ts.forEach(function (t) { waitTask(t); });
        out("done");
    """, tmp_path, env={"HOME": str(home)})
    assert values(r) == ["done"]
    for i in range(2):
        assert (dest / ("f%d.bin" % i)).read_bytes() == PAYLOAD * (i + 2)
