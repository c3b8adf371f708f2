"""A program that publishes its pages and starts serving answers them from
the first request: a client that asks the moment the port accepts (a
monitor or a proxy watching a restarted service) gets the page, never a
404 of a page not yet in place."""
import os
import socket
import subprocess
import time

import pytest

from tavexrun import emulated, free_port, stop, time_bound_ms

TAVEX = os.environ.get("TAVEX_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "app",
                                                    "tavex")

PAGE_JS = 'sendResponse("page " + timestamp());'

SCRIPTS = {
    # The usual shape: publish, then park in start().
    "published, then start": ('w.addHandler("/page", "page.js");\nw.start();\n', "/page"),
    # Every page published before start() is in place, not only the first.
    "three published, then start": ('w.addHandler("/a", "page.js");\nw.addHandler("/b", "page.js");\n'
                                    'w.addHandler("/page", "page.js");\nw.start();\n', "/page"),
    # A script that goes on working instead of parking.
    "published, never started": ('w.addHandler("/page", "page.js");\nwhile (true) sleep(50);\n', "/page"),
}


def first_answer(folder, port, path):
    """The status line of a GET sent the moment the port accepts."""
    proc = subprocess.Popen(emulated([TAVEX, "-w", "-p", str(port), "-f", "boot.js"]), cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + time_bound_ms(30000) / 1000
        while True:
            s = socket.socket()
            # A client port that happens to be the server's connects to itself.
            if s.connect_ex(("127.0.0.1", port)) == 0 and s.getsockname()[1] != port:
                break
            s.close()
            assert proc.poll() is None, "the program ended"
            assert time.monotonic() < end, "the port never accepted"
            time.sleep(0.0005)
        s.settimeout(time_bound_ms(20000) / 1000)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        out = b""
        while b"\r\n" not in out:
            b = s.recv(4096)
            if not b:
                break
            out += b
        s.close()
        return out.split(b"\r\n")[0].decode()
    finally:
        stop(proc)


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_the_first_request_gets_the_published_page(tmp_path, name):
    script, path = SCRIPTS[name]
    (tmp_path / "www").mkdir()
    (tmp_path / "boot.js").write_text('System.setWebRoot("%s");\nvar w = new WebServer();\n' % (tmp_path / "www") +
                                      script)
    (tmp_path / "page.js").write_text(PAGE_JS)
    starts = 20 if name == "published, then start" else 5
    answers = [first_answer(str(tmp_path), free_port(), path) for _ in range(starts)]
    print("FIGURE first answers (%s): %s" % (name, answers))
    assert answers == ["HTTP/1.1 200 OK"] * starts, answers
