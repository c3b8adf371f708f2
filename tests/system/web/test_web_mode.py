"""The program in web mode end to end: a copy of tavex in a temp folder runs
`tavex -w -p <port>` on a boot script that publishes one endpoint of each
kind (a channel of a bank on our SoapySDR test module with remote control,
a queue stream, an upload point into that queue, a waterfall, a page and a
websocket topic), then parks in start(). curl, python3-websocket, Pillow
and headless Chromium reach them on 127.0.0.1. /opt is a folder of the
test in a private mount namespace (the waterfall images go there)."""
import http.client
import io
import json
import os
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest
import websocket

from tavexrun import emulated, free_port, private_opt, stop
from webharness import PACKET, record, wait_for

TAVEX = os.environ.get("TAVEX_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "app",
                                                    "tavex")
RATE = 2048000

BOOT = r"""
System.setWebRoot("%(www)s");
var w = new WebServer("e2e");
var radio = Soapy.makeDevice({query: "driver=tavextest,serial=E2E,file=%(rec)s,format=CF32,paced=1,loop=1,freq=100e6,rate=%(rate)d"});
var bank = new DDCBank(radio);
var ch = bank.createChannel(50000);
ch.setOffset(100000);
MBoxCreate("tunes");
var wf = Queues.create("e2e-wf");
var wfradio = Soapy.makeDevice({query: "driver=tavextest,serial=E2EWF,file=%(rec)s,format=CF32,paced=1,loop=1,freq=100e6,rate=%(rate)d"});
var up = Queues.create("e2e-up");
out([w.publishDDC("/ddc", ch), w.remoteControl("/ddc", "tunes"), w.publishQueue("/queue", "e2e-up", "CF32HEADERS"),
     w.addIQUploadQueue("/upload", "e2e-up"), w.publishSpectrum("/waterfall", "e2e-wf", 1024, 15),
     w.addHandler("/page", "page.js"), w.addWS("/ws", "e2e"), wf.readFromRx(wfradio)]);
w.addHandler("/slow", "slow.js");
createTask("poster.js");
out(System.setWebRoot("/elsewhere"));
print("READY");
w.start();
print("never");
"""

POSTER = r"""
var w = new WebServer();
for (var i = 0; ; i++) {
    w.wsPost("e2e", "value-" + (i % 1000));
    var m = MBoxPop("tunes");
    if (m.msg_valid) print("TUNE " + m.msg_from + " " + m.msg_payload);
    sleep(100);
}
"""

PAGE_JS = r"""sendResponse("page " + getParameter("x"));"""

INDEX = """<!doctype html>
<html><body><img id="wf"><p id="value"></p><script>
fetch('/waterfall').then(r => r.json()).then(s => {
  const img = document.getElementById('wf');
  img.src = s.images[s.images.length - 1].file;
});
const ws = new WebSocket('ws://' + location.host + '/ws');
ws.binaryType = 'arraybuffer';
const poll = () => ws.send('d');
ws.onmessage = (ev) => {
  if (typeof ev.data === 'string') { poll(); return; }
  const b = new Uint8Array(ev.data);
  if (b.length === 1) { setTimeout(poll, 50); return; }
  const nul = b.indexOf(0, 1);
  document.getElementById('value').textContent = new TextDecoder().decode(b.subarray(nul + 1, b.length - 1));
  setTimeout(poll, 50);
};
</script></body></html>
"""


class WebProgram:
    def __init__(self, tmp_path):
        self.dir = tmp_path
        opt = tmp_path / "opt"
        (opt / "kestro" / "scripts" / "wf").mkdir(parents=True)
        (opt / "kestro" / "conf").mkdir(parents=True)
        self.opt = opt
        www = tmp_path / "www"
        www.mkdir()
        (www / "index.html").write_text(INDEX)
        os.symlink("/opt/kestro/scripts/wf", www / "wf")
        (www / "beside.txt").write_text("inside the root")
        (tmp_path / "secret.txt").write_text("outside the root")
        t = np.arange(RATE // 4) / RATE
        x = 0.3 * np.exp(2j * np.pi * 100000 * t) + 0.2 * np.exp(-2j * np.pi * 300000 * t)
        rec = tmp_path / "tones.cf32"
        rec.write_bytes(x.astype(np.complex64).tobytes())
        os.mkdir(tmp_path / "bin")
        program = str(tmp_path / "bin" / "tavex")
        shutil.copy(TAVEX, program)
        (tmp_path / "boot.js").write_text("function out(v) { print(JSON.stringify(v)); }\n" +
                                          BOOT % {"www": www, "rec": rec, "rate": RATE})
        (tmp_path / "poster.js").write_text(POSTER)
        (tmp_path / "page.js").write_text(PAGE_JS)
        # Holds a worker for half a second (the soak counts free workers with it).
        (tmp_path / "slow.js").write_text("var t = timestamp(); while (timestamp() - t < 500) {} sendResponse('slow');")
        self.port = free_port()
        self.lines = []
        self.proc = subprocess.Popen(private_opt(opt) + emulated([program, "-w", "-p", str(self.port), "-f", "boot.js"]),
                                     cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, text, timeout=20):
        return wait_for(lambda: next((l for l in self.lines if text in l), None), timeout, text)

    def http(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def get(self, uri):
        c = self.http()
        c.request("GET", uri)
        r = c.getresponse()
        return r.status, r.read()

    def close(self):
        stop(self.proc)


def curl(*args):
    r = subprocess.run(["curl", "-s", "-m", "10"] + list(args), capture_output=True, timeout=30)
    return r.stdout


@pytest.fixture
def prog(tmp_path):
    p = WebProgram(tmp_path)
    yield p
    p.close()


def test_every_endpoint_from_outside(prog, tmp_path):
    prog.wait_line("READY")
    outs = [l for l in prog.lines if l.startswith("(boot:0)> [")]
    assert outs[0] == "(boot:0)> [true,true,true,true,true,false,true,true]"
    assert "(boot:0)> false" in prog.lines  # the root is fixed once the server runs

    # The start lines, the root in them, and the port on every interface.
    text = "\n".join(prog.lines)
    assert "[INFO] Configuring web server :\n\tParameter [num_threads]=[15]" in text
    assert "\tParameter [document_root]=[%s]\n\tParameter [error_log_file]=[%s/error.log]\n" % (
        tmp_path / "www", tmp_path / "www") in text
    assert "[INFO] Web server is now running, listening on TCP port %d." % prog.port in text
    ss = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    assert "0.0.0.0:%d " % prog.port in ss

    # The catalogue and a tune that reaches the script's mailbox; both
    # replies say their length.
    out = curl("-i", "http://127.0.0.1:%d/api/endpoints" % prog.port)
    head, _, body = out.partition(b"\r\n\r\n")
    assert b"\r\nContent-Length: %d\r\n" % len(body) in head + b"\r\n", out
    out = curl("-i", "-d", "uuid=none", "http://127.0.0.1:%d/api/endpoints" % prog.port)
    head, _, body = out.partition(b"\r\n\r\n")
    assert body == b'{"status":false}' and b"\r\nContent-Length: 16\r\n" in head, out
    cat = json.loads(curl("http://127.0.0.1:%d/api/endpoints" % prog.port))
    assert [e["uri"] for e in cat] == ["/ddc"]
    assert cat[0]["device_serial"] == "E2E" and cat[0]["center_frequency"] == 100100000
    reply = json.loads(curl("-d", "uuid=%s&action=tune&freq=101000000" % cat[0]["uuid"],
                            "http://127.0.0.1:%d/api/endpoints" % prog.port))
    assert reply == {"status": True}
    tune = prog.wait_line("TUNE ")
    assert json.loads(tune.split("TUNE 0 ", 1)[1]) == {"action": "tune", "stream": "/ddc", "frequency": 101000000}

    # The channel's raw samples.
    c = prog.http()
    c.request("GET", "/ddc")
    r = c.getresponse()
    assert r.status == 200 and r.getheader("Stream-Format") == "RAWCF32/noheaders"
    assert len(r.read(80000)) == 80000
    c.close()

    # A PUT record comes out of the queue stream.
    c = prog.http()
    c.request("GET", "/queue")
    r = c.getresponse()
    assert r.getheader("Stream-Format") == "RAWCF32/headers"
    samples = np.array([1 + 2j, 3 - 4j], dtype=np.complex64).tobytes()
    put = prog.http()
    put.request("PUT", "/upload", body=record(samples, cf=145000000, rate=48000))
    assert put.getresponse().status == 200
    head = r.read(PACKET.size)
    tag, cf, _, rate = PACKET.unpack(head)[:4]
    n = PACKET.unpack(head)[-1]
    assert (tag, cf, rate, n) == (1, 145000000, 48000, 2)
    assert r.read(16) == samples
    c.close()

    # The page and the topic.
    assert prog.get("/page?x=7") == (200, b"page 7")
    ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % prog.port, timeout=10)
    assert ws.recv_data()[1] == b"Hello"

    def value():
        ws.send_binary(b"d")
        m = ws.recv_data()[1]
        return m if m != b"e" else None
    m = wait_for(value, 10, "a topic value")
    assert m.startswith(b'f{"data_type":201,"user_type":1,') and b"value-" in m
    ws.close()

    # The newest waterfall image through the root's link, read by Pillow.
    from PIL import Image
    status = wait_for(lambda: (lambda s: s if s["images"] else None)(json.loads(prog.get("/waterfall")[1])), 20,
                      "a waterfall image")
    newest = status["images"][-1]["file"]
    assert newest.startswith("/wf/")
    st, gif = prog.get(newest)
    assert st == 200
    img = Image.open(io.BytesIO(gif))
    assert img.format == "GIF" and img.size[0] == 1024 and img.size[1] >= 8

    # Static files: inside the root only, never the log, never changed.
    assert prog.get("/beside.txt") == (200, b"inside the root")
    for path in ["/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%5csecret.txt",
                 "/%252e%252e/secret.txt", "//secret.txt", "/beside.txt%00.html", "/error.log"]:
        out = curl("--path-as-is", "-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d%s" % (prog.port, path))
        body, _, code = out.rpartition(b"\n")
        assert b"outside the root" not in body, path
        assert int(code) >= 400 or body == b"inside the root", (path, code)
    for method in ["PUT", "DELETE"]:
        curl("-X", method, "--data", "changed", "http://127.0.0.1:%d/beside.txt" % prog.port)
    assert (tmp_path / "www" / "beside.txt").read_text() == "inside the root"
    assert not any("never" in l for l in prog.lines)


webdriver = pytest.importorskip("selenium.webdriver")


def test_browser_shows_the_newest_waterfall_and_a_topic_value(prog, tmp_path):
    from selenium.webdriver.chrome.service import Service
    prog.wait_line("READY")
    wait_for(lambda: json.loads(prog.get("/waterfall")[1])["images"], 20, "a waterfall image")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--user-data-dir=%s" % (tmp_path / "profile")):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        d.set_page_load_timeout(30)
        d.get("http://127.0.0.1:%d/index.html" % prog.port)
        width = wait_for(lambda: d.execute_script(
            "var i = document.getElementById('wf'); return i.complete && i.naturalWidth;"), 30, "the image")
        assert width == 1024
        src = d.execute_script("return document.getElementById('wf').getAttribute('src')")
        assert src.startswith("/wf/") and src.endswith(".gif")
        text = wait_for(lambda: d.execute_script("return document.getElementById('value').textContent"), 30,
                        "a topic value")
        assert text.startswith("value-")
    finally:
        d.quit()
