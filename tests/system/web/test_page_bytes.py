"""sendBytes always answers with a whole HTTP reply: bytes sent without a
type are the page's type (sendHeader's, else text/html), never bytes with
no status line that a client takes for HTTP/0.9."""
import subprocess

import pytest

from webharness import pages_harness


@pytest.fixture
def web(tmp_path):
    h = pages_harness(tmp_path)
    yield h
    h.close()


def publish(web, uri, source):
    name = uri.strip("/") + ".js"
    (web.pages / name).write_text(source)
    web.ask("page %s %s" % (uri, name), "page")


def fetch(web, path, method="GET"):
    c = web.http()
    c.request(method, path)
    r = c.getresponse()
    out = (r.status, r.getheader("Content-Type"), r.getheader("Content-Length"), r.read())
    c.close()
    return out


REPLIES = [
    # page, its script, what it prints (the calls' answers), the reply's type and body
    ("/untyped", 'print("ans " + sendBytes("", new Uint8Array([65, 66, 0, 67])));', "true", "text/html",
     b"AB\0C"),
    ("/headertype", 'sendHeader("image/png"); print("ans " + sendBytes("", new Uint8Array([1, 2])));', "true",
     "image/png", b"\x01\x02"),
    # The first call's head declared the length: nothing follows it.
    ("/twice", 'print("ans " + [sendBytes("", new Uint8Array([65, 66])), sendBytes("", new Uint8Array([67])),'
               ' sendBytes("text/plain", new Uint8Array([68]))].join());', "true,false,false", "text/html", b"AB"),
    ("/typed", 'print("ans " + [sendBytes("image/x", new Uint8Array([7])), sendBytes("", new Uint8Array([8]))]'
               '.join());', "true,false", "image/x", b"\x07"),
]


@pytest.mark.parametrize("path,script,said,ctype,body", REPLIES, ids=[r[0] for r in REPLIES])
def test_send_bytes_answers_a_whole_reply(web, path, script, said, ctype, body):
    publish(web, path, script)
    start = len(web.lines())
    assert fetch(web, path) == (200, ctype, str(len(body)), body)
    web.wait_line(lambda l: l == "JS Web >>ans " + said, start, what="the answers")
    # curl takes it for HTTP (no "Received HTTP/0.9 when not allowed").
    r = subprocess.run(["curl", "-s", "-S", "-m", "10", "-o", "-", "http://127.0.0.1:%d%s" % (web.port, path)],
                       capture_output=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, body), r.stderr
    # HEAD: the same head, no body.
    assert fetch(web, path, "HEAD") == (200, ctype, str(len(body)), b"")
