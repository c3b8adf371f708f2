"""Page scripts meet script tasks of the same process through named images,
shared stores, databases and files; fifteen pages at once share them."""
import io
import json
import sqlite3
import sys
import threading

import pytest

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "..", "..", "objects"))
from satref import constellation  # noqa: E402
from webharness import pages_harness, wait_for  # noqa: E402
from test_pages import get, publish  # noqa: E402

W, H = 24, 10

DRAWER = """
var w = new JImage("w");
w.setDimensions(%d, %d);
w.setPaletteColor(3, 255, 0, 0);
w.fillRect(0, 0, 8, 5, 3);
var st = new SharedMap("pagestore");
st.store("greeting", "hello from a task");
var db = new SQLite("t");
db.open("%s");
db.execSQL("CREATE TABLE v(k TEXT, n INTEGER); INSERT INTO v VALUES ('a', 7);");
db.close();
MBoxCreate("classbox");
MBoxCreate("classready");
MBoxPost("classready", "up");
while (true) { var m = MBoxPopWait("classbox", 100); if (m.msg_valid) MBoxPost("classready", "seen " + m.msg_payload); }
"""


@pytest.fixture
def web(tmp_path):
    h = pages_harness(tmp_path)
    (tmp_path / "drawer.js").write_text(DRAWER % (W, H, tmp_path / "t.db"))
    h.task(str(tmp_path / "drawer.js"))
    publish(h, "/ready", 'sendResponse(JSON.stringify(MBoxPopWait("classready", 10000)));')
    # The box exists once the task got that far; a wait on a missing box returns at once.
    wait_for(lambda: json.loads(get(h, "/ready")[3]).get("msg_payload") == "up", what="the drawing task")
    yield h
    h.close()


def test_image_from_a_task(web):
    from PIL import Image
    publish(web, "/img.gif", 'var w = new JImage("w"); sendBytes("image/gif", w.getData());')
    publish(web, "/view", 'sendResponse("<html><body><img id=\\"w\\" src=\\"/img.gif\\"></body></html>");')
    st, ct, length, body = get(web, "/img.gif")
    assert (st, ct, int(length)) == (200, "image/gif", len(body))
    im = Image.open(io.BytesIO(body)).convert("RGB")
    assert im.size == (W, H)
    assert im.getpixel((0, 0)) == (255, 0, 0) and im.getpixel((7, 4)) == (255, 0, 0)
    assert im.getpixel((8, 5)) != (255, 0, 0)
    assert b'src="/img.gif"' in get(web, "/view")[3]


def test_store_database_file_and_tle(web, tmp_path):
    (tmp_path / "note.txt").write_text("a note")
    l1, l2 = constellation()[0]
    (tmp_path / "sats.tle").write_text("PAGESAT\n%s\n%s\n" % (l1, l2))
    assert sqlite3.connect(str(tmp_path / "t.db")).execute("select n from v").fetchone() == (7,)
    publish(web, "/info", """
        var r = {};
        r.store = new SharedMap("pagestore").load("greeting");
        var db = new SQLite("p");
        r.open = db.open("%s");
        r.rows = db.execSQL("SELECT k, n FROM v;");
        db.close();
        r.file = IO.fread("%s");
        r.tle = TLE.loadTLE("%s").map(function (t) { return t.name; });
        sendResponse(JSON.stringify(r));
    """ % (tmp_path / "t.db", tmp_path / "note.txt", tmp_path / "sats.tle"))
    st, _, _, body = get(web, "/info")
    assert st == 200, body
    r = json.loads(body)
    assert r == {"store": "hello from a task", "open": True, "rows": [{"k": "a", "n": "7"}], "file": "a note",
                 "tle": ["PAGESAT"]}


def test_eleven_pages_at_once(web):
    """As many pages as one address may run at once: the fifteen workers keep
    three for static files, and of the twelve others one for another
    address."""
    publish(web, "/busy", """
        var w = new JImage("w");
        var n = w.getData().length;
        var st = new SharedMap("pagestore");
        st.store("k" + getParameter("i"), n);
        MBoxPost("classbox", getParameter("i"));
        var m = MBoxPopWait("nobody-posts-here", 1);
        sendResponse(String(n > 0) + st.contains("k" + getParameter("i")));
    """)
    out = {}

    def one(i):
        for _ in range(4):
            out.setdefault(i, []).append(get(web, "/busy?i=%d" % i)[3])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(11)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(v == [b"truetrue"] * 4 for v in out.values()) and len(out) == 11


def test_browser_shows_the_drawn_image(web, tmp_path):
    webdriver = pytest.importorskip("selenium.webdriver")
    publish(web, "/img.gif", 'var w = new JImage("w"); sendBytes("image/gif", w.getData());')
    publish(web, "/view", 'sendResponse("<html><body><img id=\\"w\\" src=\\"/img.gif\\"></body></html>");')
    opts = webdriver.ChromeOptions()
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=%s" % (tmp_path / "chrome")):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=webdriver.ChromeService("/usr/bin/chromedriver"), options=opts) \
        if hasattr(webdriver, "ChromeService") else webdriver.Chrome(options=opts)
    try:
        driver.set_page_load_timeout(20)
        driver.get("http://127.0.0.1:%d/view" % web.port)
        size = wait_for(lambda: driver.execute_script(
            "var i = document.getElementById('w'); return i.complete && i.naturalWidth ? "
            "[i.naturalWidth, i.naturalHeight] : null;"), what="the image in the browser")
        assert size == [W, H]
    finally:
        driver.quit()


def test_a_thousand_page_heaps_on_eleven_threads(web):
    # Eleven: the most lasting requests one client address runs at once.
    publish(web, "/mk", 'var d = new SQLite("x"); d.close(); var f = IO.fread("/nonexistent/x");'
                        ' var w = new JImage("w"); var s = new SharedMap("pagestore"); sendResponse("ok");')
    got = []

    def many():
        for _ in range(91):
            got.append(get(web, "/mk")[3])

    threads = [threading.Thread(target=many) for _ in range(11)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert got == [b"ok"] * (11 * 91)
