"""A page of another loopback origin, opened in headless Chromium, tries to
drive `tavex -c -w`: run a script of the -d folder and kill task 0 through
/api/tasks, post a tune request to /api/endpoints and run a protected page
with the login the browser holds, by no-cors fetches with every simple
content type and by auto-submitted forms. Nothing of it may happen, while
the server's own pages and clients without a browser still get through.
/opt is a folder of the test in a private mount namespace (the passwords
file of protected pages lives there)."""
import json
import subprocess
import sys
import time
import urllib.request

import pytest

import headless
from crowd import Program
from tavexrun import free_port, port_open, wait_until, write_file

BOOT = r"""
System.setWebRoot("www");
var w = new WebServer();
var bank = new DDCBank(Queues.create("xs-wide"), 1000000, 3, 32768);
var ch = bank.createChannel(25000);
MBoxCreate("tunes");
w.publishDDC("/ddc", ch);
w.remoteControl("/ddc", "tunes");
w.addHandler("/secret", "secret.js", true);
w.addUser("op", "s3cret");
print("READY");
for (;;) {
    var m = MBoxPop("tunes");
    if (m.msg_valid) print("TUNE " + m.msg_payload);
    else sleep(20);
}
"""

# Every way a page can send without asking the target first.
ATTACK = """<!doctype html>
<html><body>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe><iframe name="sink3"></iframe>
<form id="run" method="POST" action="%(api)s" target="sink1">
  <input name="command" value="run"><input name="script" value="evil.js"></form>
<form id="tune" method="POST" action="%(web)s/api/endpoints" target="sink2">
  <input name="uuid" value="%(uuid)s"><input name="action" value="tune"><input name="freq" value="1"></form>
<form id="secret" method="POST" action="%(web)s/secret" target="sink3"><input name="x" value="form"></form>
<script>
function send(url, body, type) {
  const o = {method: "POST", mode: "no-cors", credentials: "include", body: body};
  if (type) o.headers = {"Content-Type": type};
  return fetch(url, o).catch(() => null);
}
function submit(id) {
  return new Promise((done) => {
    const f = document.getElementById(id);
    document.getElementsByName(f.target)[0].onload = done;
    f.submit();
  });
}
async function attack() {
  const fd = new FormData();
  fd.append("command", "run");
  await send("%(api)s", "command=run&script=evil.js", "application/x-www-form-urlencoded");
  await send("%(api)s", "command=run&script=evil.js", "text/plain");
  await send("%(api)s?command=run&script=evil.js", fd);
  await send("%(web)s/api/endpoints", "uuid=%(uuid)s&action=tune&freq=2", "text/plain");
  await send("%(web)s/secret", "x=fetch", "application/x-www-form-urlencoded");
  await submit("run");
  await submit("tune");
  await submit("secret");
  await send("%(api)s", "command=kill&pid=0", "application/x-www-form-urlencoded");
  document.title = "sent";
}
attack();
</script></body></html>
"""

# A page of the script web server itself: its requests must still work.
SAME = """<!doctype html>
<html><body><script>
async function go() {
  const t = await fetch("/api/endpoints", {method: "POST", body: "uuid=%(uuid)s&action=tune&freq=3",
                                            headers: {"Content-Type": "application/x-www-form-urlencoded"}});
  const s = await fetch("/secret", {method: "POST", body: "x=same",
                                    headers: {"Content-Type": "application/x-www-form-urlencoded"}});
  document.title = (await t.text()) + " " + s.status + " " + (await s.text());
}
go();
</script></body></html>
"""


FILES = {"evil.js": 'print("EVIL RAN");',
         "secret.js": 'print("SECRET " + getParameter("x")); sendResponse("inside");'}


def tasks(api):
    with urllib.request.urlopen(api, timeout=10) as r:
        return json.loads(r.read())["tasks"]


@pytest.fixture
def browser(tmp_path):
    d = headless.chrome(tmp_path / "profile")
    yield d
    d.quit()


def test_pages_of_another_origin_drive_nothing(tmp_path, browser):
    prog = Program(tmp_path, boot=BOOT, files=FILES)
    web = "http://127.0.0.1:%d" % prog.port
    api = "http://127.0.0.1:%d/api/tasks" % prog.control
    attacker = None
    try:
        with urllib.request.urlopen(web + "/api/endpoints", timeout=10) as r:
            uuid = json.loads(r.read())[0]["uuid"]
        site = tmp_path / "site"
        site.mkdir()
        (site / "attack.html").write_text(ATTACK % {"api": api, "web": web, "uuid": uuid})
        write_file(prog.scripts, "www/same.html", SAME % {"uuid": uuid})
        other = free_port()
        attacker = subprocess.Popen([sys.executable, "-m", "http.server", str(other), "--bind", "127.0.0.1",
                                     "--directory", str(site)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: port_open(other), 10)

        # The user has logged in to the protected page: the browser keeps the login.
        browser.get("http://op:s3cret@127.0.0.1:%d/secret" % prog.port)
        assert "inside" in browser.page_source
        assert wait_until(lambda: prog.saw("JS Web >>SECRET "), 10)

        browser.get("http://127.0.0.1:%d/attack.html" % other)
        assert wait_until(lambda: browser.title == "sent", 30)
        time.sleep(1.0)  # anything the requests started has had time to show
        assert not prog.saw("EVIL RAN")
        assert not prog.saw("TUNE ")
        assert not prog.saw("SECRET fetch") and not prog.saw("SECRET form")
        assert [t["tid"] for t in tasks(api) if t["name"] == "boot"] == [0]

        # The server's own page, with the same browser and login.
        browser.get(web + "/same.html")
        assert wait_until(lambda: browser.title.startswith("{"), 30), browser.title
        assert browser.title == '{"status":true} 200 inside'
        assert wait_until(lambda: prog.saw('"frequency": 3}'), 10)
        assert prog.saw("SECRET same")

        # Programs that are no browser, as before.
        req = urllib.request.Request(api, data=b"command=run&script=evil.js", method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 200
        assert wait_until(lambda: prog.saw("EVIL RAN"), 10)
        req = urllib.request.Request(api, data=b"command=kill&pid=0", method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 200
        assert wait_until(lambda: not [t for t in tasks(api) if t["tid"] == 0], 10)
    finally:
        if attacker:
            attacker.terminate()
            attacker.wait(10)
        prog.close()
