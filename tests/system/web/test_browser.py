"""A headless Chromium page of the loopback server polls a websocket topic
with 'd' and writes each message it decodes into the page; idle websocket
clients that answer the server's pings stay while a silent one is closed."""
import base64
import os
import queue
import socket
import threading

import pytest
import websocket

from webharness import Harness, wait_for

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402

PAGE = """<!doctype html>
<html><body><ol id="out"></ol><script>
const out = document.getElementById('out');
const ws = new WebSocket('ws://' + location.host + '/ws/a');
ws.binaryType = 'arraybuffer';
const poll = () => ws.send('d');
function show(line) {
  const li = document.createElement('li');
  li.textContent = line;
  out.appendChild(li);
}
ws.onmessage = (ev) => {
  if (typeof ev.data === 'string') { document.body.dataset.greeting = ev.data; poll(); return; }
  const b = new Uint8Array(ev.data);
  if (b.length === 1 && b[0] === 0x65) { setTimeout(poll, 20); return; }
  const nul = b.indexOf(0, 1);
  const head = JSON.parse(new TextDecoder().decode(b.subarray(1, nul)));
  const payload = b.subarray(nul + 1, b.length - 1);
  if (head.data_type === 'audio') {
    const dv = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
    const v = [];
    for (let i = 0; i < head.length; i++) v.push(dv.getInt16(2 * i));
    show('audio ' + head.sample_rate + ' ' + v.join(','));
  } else if (head.user_type === 1) {
    show('text ' + new TextDecoder().decode(payload));
  } else {
    show('binary ' + head.length + ' ' + Array.from(payload, x => x.toString(16).padStart(2, '0')).join(''));
  }
  poll();
};
</script></body></html>
"""


# A page that opens a websocket and then only listens.
IDLE_PAGE = """<!doctype html>
<html><body><script>
const ws = new WebSocket('ws://' + location.host + '/ws/a');
ws.onmessage = (ev) => { document.body.dataset.greeting = ev.data; };
ws.onclose = () => { document.body.dataset.closed = '1'; };
</script></body></html>
"""


@pytest.fixture
def browser(tmp_path):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--user-data-dir=%s" % (tmp_path / "profile")):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.set_page_load_timeout(30)
    yield d
    d.quit()


def test_page_decodes_text_binary_and_audio(tmp_path, browser):
    (tmp_path / "page.html").write_text(PAGE)
    h = Harness(str(tmp_path))
    try:
        browser.get("http://127.0.0.1:%d/page.html" % h.port)
        wait_for(lambda: browser.execute_script("return document.body.dataset.greeting") == "Hello", 30,
                 "the greeting")
        assert h.ask("post topic-a text héllo wörld", "posted")[-1] == "posted topic-a 1"
        assert h.ask("post topic-a hex 0100ff00", "posted")[-1] == "posted topic-a 1"
        assert h.ask("audio topic-a 8000 0.5 -0.5 1.5 nan", "posted")[-1] == "posted topic-a 1"
        lines = wait_for(lambda: (lambda v: v if len(v) >= 3 else None)(
            browser.execute_script("return Array.from(document.querySelectorAll('li'), e => e.textContent)")),
            30, "three messages")
        assert lines == ["text héllo wörld", "binary 4 0100ff00", "audio 8000 16383,-16383,32767,0"]
    finally:
        h.close()


class ListeningClient:
    """A python3-websocket client whose reader answers every ping (and counts
    them) but which sends nothing of its own until asked to poll."""

    def __init__(self, port):
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/ws/a" % port, timeout=10)
        self.pings = 0
        self.frames = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                op, data = self.ws.recv_data(control_frame=True)  # answers pings itself
            except websocket.WebSocketTimeoutException:
                continue
            except (websocket.WebSocketException, OSError):
                self.frames.put(None)
                return
            if op == websocket.ABNF.OPCODE_PING:
                self.pings += 1
            elif op == websocket.ABNF.OPCODE_CLOSE:
                self.frames.put(None)
                return
            else:
                self.frames.put(data)

    def next(self):
        return self.frames.get(timeout=10)


def silent_client(port):
    """Completes the handshake, then never reads and never answers."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws/a HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    return s


def read_to_end(s):
    got = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return got, "eof"
            got += d
    except ConnectionResetError:
        return got, "reset"
    except socket.timeout:
        return got, "open"


def test_silent_client_is_closed_listening_ones_stay(tmp_path, browser):
    (tmp_path / "idle.html").write_text(IDLE_PAGE)
    h = Harness(str(tmp_path))
    count = lambda: int(h.ask("wsclients", "wsclients")[-1].split()[-1])  # noqa: E731
    listener = raw = None
    try:
        # The listening clients come first: were pongs not counted, they
        # would be closed before the silent one.
        browser.get("http://127.0.0.1:%d/idle.html" % h.port)
        wait_for(lambda: browser.execute_script("return document.body.dataset.greeting") == "Hello", 30,
                 "the greeting")
        listener = ListeningClient(h.port)
        assert listener.next() == b"Hello"
        wait_for(lambda: count() == 2, what="two clients")
        raw = silent_client(h.port)
        wait_for(lambda: count() == 3, what="the silent client")

        wait_for(lambda: count() < 3, 120, "a client closed")
        got, state = read_to_end(raw)
        assert got.startswith(b"HTTP/1.1 101") and state in ("eof", "reset")
        assert count() == 2
        assert browser.execute_script("return [ws.readyState, document.body.dataset.closed || '']") == [1, ""]
        assert listener.pings > 0
        listener.ws.send_binary(b"d")
        assert listener.next() == b"e"
    finally:
        if raw:
            raw.close()
        if listener:
            listener.ws.close()
        h.close()
