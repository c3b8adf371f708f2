"""A headless Chromium page of the loopback server polls a websocket topic
with 'd' and writes each message it decodes into the page."""
import pytest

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
