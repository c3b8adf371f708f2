"""sendBytes answers with a whole HTTP reply: bytes sent without a type are
the page's type (sendHeader's, else text/html), never bytes with no status
line that a client takes for HTTP/0.9; bytes without a type that begin with
an HTTP/1.x status line are the page's own head, sent as they are."""
import json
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


def bytes_of(text):
    """A script expression: the text's characters as a Uint8Array."""
    return '(function (t) { var b = new Uint8Array(t.length); for (var i = 0; i < t.length; i++) ' \
           'b[i] = t.charCodeAt(i); return b; })(%s)' % json.dumps(text)


OWN_HEADS = [
    # page, the texts sent without a type (each its own call), the calls' answers, status, headers, body
    ("/redirect", ["HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"], "true", 302,
     {"Location": "/elsewhere"}, b""),
    # Head and body in calls of their own; the reply ends when the connection closes.
    ("/gone", ["HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Page: own\r\n\r\n", "not ", "here"],
     "true,true,true", 404, {"Content-Type": "text/plain", "X-Page": "own"}, b"not here"),
]


@pytest.mark.parametrize("path,texts,said,status,headers,body", OWN_HEADS, ids=[r[0] for r in OWN_HEADS])
def test_a_page_sends_its_own_head(web, path, texts, said, status, headers, body):
    calls = ", ".join('sendBytes("", %s)' % bytes_of(t) for t in texts)
    # A typed call after the page's own head would put a second head into its body.
    publish(web, path, 'print("ans " + [%s].join() + " " + sendBytes("text/plain", new Uint8Array([65])));' % calls)
    start = len(web.lines())
    c = web.http()
    c.request("GET", path)
    r = c.getresponse()
    got = (r.status, {k: r.getheader(k) for k in headers}, r.read())
    c.close()
    assert got == (status, headers, body)
    web.wait_line(lambda l: l == "JS Web >>ans " + said + " false", start, what="the answers")
    # curl reads the same status and body.
    r = subprocess.run(["curl", "-s", "-S", "-m", "10", "-o", "-", "-w", "\n%{http_code}",
                        "http://127.0.0.1:%d%s" % (web.port, path)], capture_output=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, body + b"\n%d" % status), r.stderr
    # HEAD: the page's head alone.
    c = web.http()
    c.request("HEAD", path)
    r = c.getresponse()
    assert (r.status, {k: r.getheader(k) for k in headers}, r.read()) == (status, headers, b"")
    c.close()


def test_bytes_that_only_look_like_a_head_get_the_whole_reply(web):
    """Only an HTTP/1.x status line makes a head of the page's own."""
    for i, text in enumerate(["HTTP/1.1 is a protocol", "HTTP/2 200 OK\r\n\r\n", " HTTP/1.1 200 OK\r\n\r\n"]):
        publish(web, "/look%d" % i, 'sendBytes("", %s);' % bytes_of(text))
        assert fetch(web, "/look%d" % i) == (200, "text/html", str(len(text)), text.encode())
