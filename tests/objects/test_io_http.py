"""Module IO over HTTP: the loopback peer of tests/js/peers, an https server
with a self-signed certificate, and a kill during a transfer."""
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values, wait_until

PRELUDE = OUT_JS + ERR_TEXT_JS
PEER = os.path.join(os.path.dirname(__file__), "..", "js", "peers", "http_peer.py")


@pytest.fixture(scope="module")
def peer():
    folder = tempfile.mkdtemp(prefix="tavex-http-")
    port_file = os.path.join(folder, "port")
    proc = subprocess.Popen(["/usr/bin/python3", PEER, port_file], stdin=subprocess.PIPE)
    try:
        assert wait_until(lambda: os.path.exists(port_file), 20)
        with open(port_file) as f:
            yield "http://127.0.0.1:%s" % f.read().strip()
    finally:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run(script, base, **kw):
    return run_ok(PRELUDE + "var B = %r;\n" % base + script, **kw)


def test_the_four_functions_on_200(peer):
    r = run("""
        var b = IO.HTTPGet(B + "/size/3");
        out([b.length, b[0], b[1], b[2], b[3]]);
        out(IO.HTTPGet(B + "/size/3", true));
        out(IO.HTTPPost(B + "/echo", "x=1"));
        out(IO.HTTPGetExt(B + "/size/2"));
        out(IO.HTTPPostExt(B + "/echo", "y", 5));
        out(IO.HTTPPost(B + "/size/4"));
        out(IO.HTTPPost(B + "/size/4", 42));
    """, peer)
    v = values(r)
    assert v[0] == [4, 97, 97, 97, 0]
    assert v[1] == "aaa"
    assert v[2] == "UA=RIREZO 1.0;x=1"
    assert v[3] == {"http_url": peer + "/size/2", "http_method": "GET", "http_error_code": 200,
                    "http_error": "", "http_response": "aa"}
    assert v[4] == {"http_url": peer + "/echo", "http_method": "POST", "http_error_code": 200,
                    "http_error": "", "http_response": "UA=RIREZO 1.0;y"}
    # Only a URL, or a body that is no text: a GET.
    assert v[5:] == ["aaaa", "aaaa"]


def test_binary_bodies_keep_every_byte_plus_one_zero(peer):
    r = run("""
        var b = IO.HTTPGet(B + "/bytes/600");
        var ok = b.length === 601 && b[600] === 0;
        for (var i = 0; i < 600; i++) ok = ok && b[i] === i % 256;
        out(ok);
    """, peer)
    assert values(r) == [True]


def test_status_404_redirect_and_body_limits(peer):
    r = run("""
        out(IO.HTTPGet(B + "/status/404"));
        out(IO.HTTPGetExt(B + "/status/404"));
        out(IO.HTTPGet(B + "/status/302", true));
        out(IO.HTTPGet(B + "/size/262142").length);
        out(IO.HTTPGet(B + "/size/262143"));
        var e = IO.HTTPGetExt(B + "/size/262143");
        out([e.http_error_code, e.http_response, e.http_error.length > 1]);
    """, peer)
    v = values(r)
    assert v[0] == "undefined"
    assert v[1]["http_error_code"] == 404 and v[1]["http_error"] == "" and v[1]["http_response"] == ""
    assert v[2] == "aaa"
    assert v[3] == 262143
    assert v[4] == "undefined"
    assert v[5] == [23, "", True]
    assert "/status/404" not in r.err  # a 404 is an answer, not an error line


def test_time_out_and_missing_arguments(peer):
    r = run("""
        var t0 = timestamp();
        var e = IO.HTTPGetExt(B + "/slow/4", 1);
        out([e.http_error_code, timestamp() - t0 < 3000]);
        out(IO.HTTPGet(B + "/slow/4"));
        err(function () { IO.HTTPGetExt(); });
        err(function () { IO.HTTPPostExt(B); });
        out(IO.HTTPGet());
    """, peer)
    v = values(r)
    assert v[0] == [28, True]
    assert v[1:] == ["undefined", "ERR:IO.HTTPGetExt() arguments missing", "ERR:IO.HTTPPostExt() arguments missing",
                     "undefined"]
    assert "char* http_request(char*, char*, HTTPRequestResult*) error: unable to request data from [%s/slow/4]" \
        % peer in r.err


def test_a_killed_task_leaves_its_transfer(peer):
    r = run("""
        var t = createTask("hang.js", B);
        sleep(300);
        var t0 = timestamp();
        System.kill(t);
        waitTask(t);
        out(timestamp() - t0 < 1500);
    """, peer, files={"hang.js": "IO.HTTPGetExt(argv(0) + '/hang', 0);"})
    assert values(r) == [True]


def test_https_with_a_self_signed_certificate_fails_verification(tmp_path):
    key, cert = str(tmp_path / "k.pem"), str(tmp_path / "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)

    class H(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        # A long time-out: the handshake may be slow on a loaded machine.
        r = run("out(IO.HTTPGetExt(B, 30).http_error_code); out(IO.HTTPGet(B));",
                "https://127.0.0.1:%d/" % srv.server_address[1])
        assert values(r) == [60, "undefined"]
    finally:
        srv.shutdown()
