"""A chunked body may end with trailer fields (HTTP/1.1): the page gets the
body as without them; a size that is no size is still 400."""
import pytest

from webharness import Harness, read_to_close


@pytest.fixture
def web(tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    h = Harness(str(tmp_path))
    (pages / "echo.js").write_text('sendResponse("got " + getParameter("a"));')
    h.ask("pages " + str(pages), "pages")
    h.ask("page /echo echo.js", "page")
    yield h
    h.close()


BODIES = [
    # name, chunked body, status, reply
    ("no trailer", b"6\r\na=bbbb\r\n0\r\n\r\n", 200, b"got bbbb"),
    ("one trailer field", b"6\r\na=bbbb\r\n0\r\nX-Sum: 1\r\n\r\n", 200, b"got bbbb"),
    ("two trailer fields over chunks", b"3\r\na=b\r\n3\r\nbbb\r\n0\r\nX-A: 1\r\nX-B: two words\r\n\r\n", 200,
     b"got bbbb"),
    ("a size that is no number", b"zz\r\na=bbbb\r\n0\r\n\r\n", 400, None),
]


@pytest.mark.parametrize("body,status,reply", [b[1:] for b in BODIES], ids=[b[0] for b in BODIES])
def test_trailers_are_read_past(web, body, status, reply):
    s = web.connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              b"Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" + body)
    head, rest = read_to_close(s)
    assert int(head.split(b" ")[1]) == status, head + rest
    if reply is not None:
        assert rest == reply
