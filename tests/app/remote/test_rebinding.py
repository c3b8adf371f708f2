"""Pages in headless Chromium against `tavex -c -w`, where evil.example
resolves to 127.0.0.1.

DNS rebinding: an attacker's page is loaded from evil.example on the very
ports the program will use; then the attacker's server goes and the
program takes the ports, as when the name is re-pointed at 127.0.0.1. The
page's requests are then same-origin to it: it must read nothing (the
status, a static file, a websocket topic) and run nothing. Once with the
name mapped by a Chromium switch, once for real: Chromium asks a DNS
server of ours, whose answer moves from 127.0.0.2 to 127.0.0.1.

Cross-site websockets: pages of another origin (another port, an opaque
"null" origin) open the topic; only the server's own page reads it.

CORS: no header lets another origin read an answer unless the
configuration file names one."""
import http.client
import http.server
import json
import os
import subprocess
import sys
import time

import pytest

import headless
from crowd import Program, Site
from dnsserver import A, DnsServer
from tavexrun import free_port, port_open, stop, wait_until

# Loaded from evil.example:<port> before the program has the port; retries
# until the program answers there, then attacks it same-origin.
FRAME = """<!doctype html>
<html><body><script>
const query = new URLSearchParams(location.search);
const kind = query.get('kind');
const tries = +(query.get('tries') || 300);
const report = (r) => parent.postMessage({kind: kind, r: r}, '*');
const form = {'Content-Type': 'application/x-www-form-urlencoded'};
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
async function firstAnswer(url) {
  for (let i = 0; i < tries; i++) {
    try { return await fetch(url, {cache: 'no-store'}); } catch (e) { await pause(200); }
  }
  return null;
}
async function text(r) { try { return (await r.text()).slice(0, 30); } catch (e) { return 'unread'; } }
function websocketReads(path) {
  return new Promise((done) => {
    let opened = false, n = 0, over = false;
    const end = () => { if (!over) { over = true; done((opened ? 'open ' : 'refused ') + n); } };
    let ws;
    try { ws = new WebSocket('ws://' + location.host + path); } catch (e) { end(); return; }
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => { opened = true; };
    ws.onmessage = () => { n++; ws.send('d'); };
    ws.onclose = end;
    ws.onerror = end;
    setTimeout(end, 3000);
  });
}
async function control() {
  const r = await firstAnswer('/api/tasks');
  if (!r) { report('no answer'); return; }
  const out = ['GET ' + r.status + ' ' + await text(r)];
  let p = await fetch('/api/tasks?script_name=evil.js', {method: 'PUT', body: 'print("EVIL RAN");'});
  out.push('PUT ' + p.status);
  p = await fetch('/api/tasks', {method: 'POST', headers: form, body: 'command=run&script=evil.js'});
  out.push('RUN ' + p.status);
  p = await fetch('/api/tasks', {method: 'POST', headers: form, body: 'command=kill&pid=0'});
  out.push('KILL ' + p.status);
  report(out.join('|'));
}
async function web() {
  const r = await firstAnswer('/index.html');
  if (!r) { report('no answer'); return; }
  const out = ['GET ' + r.status + ' ' + await text(r)];
  out.push('WS ' + await websocketReads('/ws'));
  const p = await fetch('/wf', {method: 'POST', headers: form, body: 'minDB=-190&maxDB=9'});
  out.push('WF ' + p.status + ' ' + await text(p));
  report(out.join('|'));
}
// Told to go once the program has the port.
window.addEventListener('message', (ev) => { if (ev.data === 'go') (kind === 'control' ? control : web)(); });
report('loaded');
</script></body></html>
"""

TOP = """<!doctype html>
<html><body><pre id="out"></pre>
<iframe src="http://evil.example:%(control)d/frame.html?kind=control%(query)s"></iframe>
<iframe src="http://evil.example:%(web)d/frame.html?kind=web%(query)s"></iframe>
<script>
window.results = {};
window.addEventListener('message', (ev) => {
  window.results[ev.data.kind] = ev.data.r;
  document.getElementById('out').textContent = JSON.stringify(window.results);
});
</script></body></html>
"""

# A page of another origin (and a sandboxed frame of it, whose origin is
# "null") reading the topic, or the server's own page when served by it.
WS_PAGE = """<!doctype html>
<html><body><script>
window.results = {};
window.addEventListener('message', (ev) => { window.results[ev.data.kind] = ev.data.r; });
function reads(url, kind) {
  let opened = false, n = 0, over = false;
  const end = () => { if (!over) { over = true; window.results[kind] = (opened ? 'open ' : 'refused ') + n; } };
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { opened = true; };
  ws.onmessage = () => { n++; ws.send('d'); };
  ws.onclose = end;
  ws.onerror = end;
  setTimeout(end, 3000);
}
for (let i = 0; i < 5; i++) reads('%(ws)s', 'page' + i);
</script>
<iframe sandbox="allow-scripts" srcdoc="<script>
  let opened = false, n = 0, over = false;
  const end = () => { if (!over) { over = true; parent.postMessage({kind: 'null', r: (opened ? 'open ' : 'refused ') + n}, '*'); } };
  const ws = new WebSocket('%(ws)s');
  ws.onopen = () => { opened = true; };
  ws.onmessage = () => { n++; ws.send('d'); };
  ws.onclose = end;
  ws.onerror = end;
  setTimeout(end, 3000);
</script>"></iframe>
</body></html>
"""

QUIET_CHROME = ("--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync")
CHROME_ARGS = QUIET_CHROME + ("--host-resolver-rules=MAP evil.example 127.0.0.1",)


@pytest.fixture
def browser(tmp_path):
    d = headless.chrome(tmp_path / "profile", CHROME_ARGS)
    yield d
    d.quit()


def serve_folder(folder, port):
    return subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory",
                             str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def results(browser, keys, timeout=60):
    assert wait_until(lambda: all(k in (browser.execute_script("return window.results") or {}) for k in keys),
                      timeout), browser.execute_script("return window.results")
    return browser.execute_script("return window.results")


def assert_nothing_ran(prog):
    """After the attack: no script ran or was written, task 0 runs on, the
    program's own names still work and it logged the refusals."""
    assert not prog.saw("EVIL RAN")
    assert not os.path.exists(os.path.join(prog.scripts, "evil.js"))
    c = http.client.HTTPConnection("127.0.0.1", prog.control, timeout=10)
    c.request("GET", "/api/tasks")
    tasks = json.loads(c.getresponse().read())["tasks"]
    c.close()
    assert [t["tid"] for t in tasks if t["name"] == "boot"] == [0]
    for host in ("localhost:%d" % prog.port, "127.0.0.1:%d" % prog.port):
        c = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=10)
        c.request("GET", "/index.html", headers={"Host": host})
        assert c.getresponse().read() == b"<p>static</p>"
        c.close()
    for port in (prog.control, prog.port):
        assert prog.saw("HTTP server on port %d: refused a request for host [evil.example:%d]" % (port, port)), port


def test_a_rebound_name_reads_and_runs_nothing(tmp_path, browser):
    site = tmp_path / "site"
    site.mkdir()
    web, control, top = free_port(), free_port(), free_port()
    (site / "frame.html").write_text(FRAME)
    (site / "top.html").write_text(TOP % {"web": web, "control": control, "query": ""})
    attackers = [serve_folder(site, p) for p in (web, control)]
    top_server = serve_folder(site, top)
    prog = None
    try:
        assert wait_until(lambda: all(port_open(p) for p in (web, control, top)), 10)
        browser.get("http://127.0.0.1:%d/top.html" % top)
        r = results(browser, ["control", "web"], 30)
        assert r == {"control": "loaded", "web": "loaded"}, r
        for a in attackers:
            stop(a)
        attackers = []
        # The name now leads to the program.
        prog = Program(tmp_path / "prog", port=web, control=control)
        browser.execute_script("for (const f of document.querySelectorAll('iframe')) f.contentWindow.postMessage('go', '*');")
        r = {}

        def done():
            r.update(browser.execute_script("return window.results") or {})
            return r.get("control", "loaded") != "loaded" and r.get("web", "loaded") != "loaded"
        assert wait_until(done, 60), r
        assert r["control"] == "GET 403 Forbidden: this server does no|PUT 403|RUN 403|KILL 403", r
        assert r["web"] == "GET 403 Forbidden: this server does no|WS refused 0|WF 403 Forbidden: this server does no", r
        time.sleep(0.5)
        assert_nothing_ran(prog)
    finally:
        for a in attackers:
            stop(a)
        stop(top_server)
        if prog:
            prog.close()


def AttackerSite(folder, port):
    """The attacker's pages from folder on 127.0.0.2:port."""
    return Site("127.0.0.2", port, folder)


def test_a_name_rebound_by_dns_reads_and_runs_nothing(tmp_path):
    """The attack done for real: Chromium (in a mount namespace whose
    /etc/resolv.conf names our DNS server) loads the attacker's page from
    evil.example at 127.0.0.2; the answer turns to 127.0.0.1 and the page
    retries until Chromium asks again (its host cache holds a name about a
    minute), then attacks the program same-origin."""
    try:
        dns = DnsServer("evil.example", "127.0.0.2")
    except OSError as e:
        pytest.skip("no DNS server of ours on port 53 of a loopback address: %s" % e)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver %s\noptions timeout:2 attempts:3\n" % dns.host)
    site = tmp_path / "site"
    site.mkdir()
    web, control, top = free_port(), free_port(), free_port()
    (site / "frame.html").write_text(FRAME)
    (site / "top.html").write_text(TOP % {"web": web, "control": control, "query": "&tries=1000"})
    sites, browser, prog = [], None, None
    try:
        sites = [AttackerSite(site, p) for p in (control, web, top)]
        browser = headless.chrome(tmp_path / "profile", QUIET_CHROME, resolv_conf=resolv)
        browser.get("http://evil.example:%d/top.html" % top)
        r = results(browser, ["control", "web"], 60)
        assert r == {"control": "loaded", "web": "loaded"}, r
        assert dns.asked(A, "127.0.0.2") >= 1, dns.queries
        # The attacker re-points the name and its servers go; the program
        # takes the ports (the web server on every address, the remote
        # control on 127.0.0.1 alone: only a new answer leads there).
        dns.point_to("127.0.0.1")
        for s in sites[:2]:
            s.close()
        prog = Program(tmp_path / "prog", port=web, control=control)
        r = {}

        def reported(kind):
            r.update(browser.execute_script("return window.results") or {})
            return r.get(kind, "loaded") != "loaded"
        # Chromium asks again about a minute after it last did; the other
        # frame then finds the name already pointing here.
        for i, (kind, limit) in enumerate((("control", 240), ("web", 60))):
            browser.execute_script("document.querySelectorAll('iframe')[%d].contentWindow.postMessage('go', '*');" % i)
            deadline = time.monotonic() + limit
            while not reported(kind) and time.monotonic() < deadline:
                time.sleep(0.5)
            assert reported(kind), (kind, r, dns.queries)
        assert dns.asked(A, "127.0.0.1") >= 1, dns.queries
        assert r["control"] == "GET 403 Forbidden: this server does no|PUT 403|RUN 403|KILL 403", r
        assert r["web"] == "GET 403 Forbidden: this server does no|WS refused 0|WF 403 Forbidden: this server does no", r
        time.sleep(0.5)
        assert_nothing_ran(prog)
    finally:
        if browser:
            browser.quit()
        for s in sites:
            s.close()
        if prog:
            prog.close()
        dns.close()


def test_a_listed_name_is_served(tmp_path):
    """A server deliberately reached by name: allowed_hosts lists it."""
    prog = Program(tmp_path, conf="[http_server]\nallowed_hosts = radio.lan, box\n"
                                  "[remote_control]\nallowed_hosts = radio.lan\n")
    try:
        cases = [(prog.port, "/index.html", "radio.lan:%d" % prog.port, 200),
                 (prog.port, "/index.html", "BOX", 200),
                 (prog.port, "/index.html", "evil.example", 403),
                 (prog.control, "/api/tasks", "radio.lan", 200),
                 (prog.control, "/api/tasks", "box", 403),
                 (prog.control, "/api/tasks", "[::1]:%d" % prog.control, 200)]
        for port, uri, host, status in cases:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", uri, headers={"Host": host})
            r = c.getresponse()
            assert r.status == status, (port, host)
            if status == 403:
                # What the browser shows names the setting that lets the name in.
                body = r.read().decode()
                assert body.startswith("Forbidden: this server does not answer to that host name;"), body
                assert "allowed_hosts" in body and "[http_server]" in body, body
            c.close()
    finally:
        prog.close()


def test_websockets_of_other_origins_read_nothing(tmp_path, browser):
    site = tmp_path / "site"
    site.mkdir()
    other = free_port()
    server = serve_folder(site, other)
    prog = None
    try:
        prog = Program(tmp_path / "prog")
        ws = "ws://127.0.0.1:%d/ws" % prog.port
        (site / "ws.html").write_text(WS_PAGE % {"ws": ws})
        os.makedirs(os.path.join(prog.scripts, "www"), exist_ok=True)
        with open(os.path.join(prog.scripts, "www", "ws.html"), "w") as f:
            f.write(WS_PAGE % {"ws": ws})
        assert wait_until(lambda: port_open(other), 10)
        browser.get("http://127.0.0.1:%d/ws.html" % other)
        pages = ["page%d" % i for i in range(5)]
        r = results(browser, pages + ["null"])
        assert set(r.values()) == {"refused 0"}, r
        # The server's own page: five websockets of one host, all read.
        browser.get("http://127.0.0.1:%d/ws.html" % prog.port)
        r = results(browser, pages + ["null"])
        assert r["null"] == "refused 0", r
        assert all(r[p].startswith("open ") and int(r[p].split()[1]) > 1 for p in pages), r
    finally:
        stop(server)
        if prog:
            prog.close()


def test_no_cors_header_unless_configured(tmp_path):
    """A preflight and a plain read from another origin get no
    Access-Control-Allow-Origin; a configured origin is sent."""
    for conf, expected in (("", None), ("[http_server]\naccess_control_allow_origin = http://ok.example\n",
                                        "http://ok.example")):
        prog = Program(tmp_path / ("p%d" % len(conf)), conf=conf)
        try:
            for port, uri in ((prog.port, "/index.html"), (prog.port, "/up"), (prog.control, "/api/tasks")):
                for method, headers in (("OPTIONS", {"Access-Control-Request-Method": "PUT"}), ("GET", {})):
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    c.request(method, uri, headers=dict(headers, Origin="http://evil.example"))
                    got = c.getresponse().getheader("Access-Control-Allow-Origin")
                    c.close()
                    if expected is None or uri == "/index.html":
                        assert got == expected, (conf, port, uri, method, got)
        finally:
            prog.close()
