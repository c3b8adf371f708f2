"""Page scripts on a loopback server: each request runs its script in a
fresh heap with the request functions, mailboxes shared with script tasks of
the same process, and template pages."""
import json
import os
import re
import select
import socket
import subprocess
import threading
import time

import pytest

from tavexrun import program_machine, time_bound_ms
from webharness import Harness, harness_with_conf, pages_harness, read_to_close, wait_for

AARCH64 = 183  # ELF machine number


@pytest.fixture
def web(tmp_path):
    h = pages_harness(tmp_path)
    yield h
    h.close()


def publish(web, uri, source, auth=False, name=None):
    name = name or uri.strip("/").replace("/", "_") + ".js"
    if source is not None:
        (web.pages / name).write_bytes(source.encode() if isinstance(source, str) else source)
    web.ask("page %s %s%s" % (uri, name, " auth" if auth else ""), "page")


def get(web, path, method="GET", body=None, headers=None):
    c = web.http()
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    out = (r.status, r.getheader("Content-Type"), r.getheader("Content-Length"), r.read())
    c.close()
    return out


def raw(web, path):
    s = web.connect()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


REPLIES = [
    # script, path suffix, status, content type, body (bytes, or a text the body holds)
    ('sendResponse("abc");', "", 200, "text/html", b"abc"),
    ('sendHeader("application/"); sendHeader("json"); sendResponse("{}");', "", 200, "application/json", b"{}"),
    # Numbers and booleans as print shows them; undefined and null add nothing.
    ('sendResponse(7); sendResponse(0.5); sendResponse(true); sendResponse(""); sendResponse(undefined);'
     ' sendResponse(null); sendResponse(); sendResponse("x");', "", 200, "text/html", b"7.0000000.500000TRUEx"),
    ('sendResponse([sendResponse("a"), sendResponse(1), sendResponse(undefined), sendResponse(null),'
     ' sendResponse()].join());', "", 200, "text/html", b"a1.000000true,true,false,false,false"),
    ('sendResponse(getParameter("a") + "|" + getParameter("b") + "|" + getParameter() + getParameter(""));',
     "?a=1&a=2", 200, "text/html", b"1||"),
    ('sendResponse(JSON.stringify([rename("x"), rename()]));', "", 200, "text/html", b"[true,true]"),
    ('sendResponse([typeof createTask, typeof exit, typeof MBoxCreate, typeof WebServer, typeof argv].join());', "",
     200, "text/html", b"undefined,undefined,undefined,undefined,undefined"),
    ('sendResponse([typeof JImage, typeof SQLite, typeof TLE, typeof SharedMap, typeof IO, typeof System].join());',
     "", 200, "text/html", b"function,function,object,function,object,object"),
    ('sendResponse(typeof timestamp() + (timestamp() > 1.6e12));', "", 200, "text/html", b"numbertrue"),
    ('throw new Error("boom");', "", 500, None, "boom"),
    ('this is not javascript', "", 500, None, "SyntaxError"),
    ('sendBytes("text/plain");', "", 500, None, "sendBytes( contentType, array ) 2 arguments required"),
    ('sendBytes(3, new Uint8Array(2));', "", 500, None, "sendBytes() error check parameters"),
    ('sendBytes("text/plain", "str");', "", 500, None, "sendBytes() error check parameters"),
    # What cannot be appended as a text is refused, not dropped.
    ('sendResponse({a: 1});', "", 500, None, "TypeError: sendResponse(text): takes a text"),
    ('sendResponse("a"); sendResponse(new Uint8Array(2));', "", 500, None, "TypeError: sendResponse(text)"),
    ('sendResponse(Symbol("s"));', "", 500, None, "TypeError: sendResponse(text)"),
    ('sendResponse(function () {});', "", 500, None, "TypeError: sendResponse(text)"),
    ('sendHeader(42);', "", 500, None, "TypeError: sendHeader(contentType)"),
    ('sendHeader();', "", 500, None, "TypeError: sendHeader(contentType)"),
    ('throw { get stack() { throw 1; }, toString: function() { throw 2; } };', "", 500, None, "cannot be read"),
    ('var big = new Uint8Array(100 * 1024 * 1024);', "", 500, None, "Error"),
    ('var a = []; for (var i = 0; i < 200; i++) a.push(new Uint8Array(1024 * 1024));', "", 500, None, "Error"),
    ('function f(n) { return f(n + 1) + 1; } f(0);', "", 500, None, "RangeError"),
]


@pytest.mark.parametrize("script,query,status,ctype,body", REPLIES)
def test_replies(web, script, query, status, ctype, body):
    publish(web, "/p", script)
    st, ct, length, got = get(web, "/p" + query)
    assert st == status, got
    if status == 200:
        assert (ct, length, got) == (ctype, str(len(body)), body)
    else:
        assert body.encode() in got
        line = web.wait_line(lambda l: "Error running script" in l or body in l, stderr=True)
        assert line
    # The server goes on.
    publish(web, "/ok", 'sendResponse("ok");')
    assert get(web, "/ok")[3] == b"ok"


def test_error_line_names_script(web):
    publish(web, "/bad", 'throw new Error("kaput");', name="bad.js")
    assert get(web, "/bad")[0] == 500
    web.wait_line(lambda l: l.startswith(" Error running script bad.js end: Error: kaput"), stderr=True)


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.mark.parametrize("script,stack", [
    # An engine error inside a native call, and inside the engine's own code.
    ('function open() { new SQLite("db").open(); }\nopen();',
     ["TypeError: string required, found undefined (stack index 0)", "    at [anon] () native strict preventsyield",
      "    at open (input:1)", "    at global (input:2) preventsyield"]),
    ('function f() { null.x; }\nf();',
     ["TypeError: cannot read property 'x' of null", "    at f (input:1)", "    at global (input:2) preventsyield"]),
])
def test_a_500_shows_the_scripts_stack_not_the_builds_paths(web, script, stack):
    """The stack lines of the C and C++ code an error passed through name
    source files of the machine the program was built on: they go, from the
    reply and the line alike; the script's lines stay."""
    publish(web, "/stack", script)
    st, _, _, body = get(web, "/stack")
    assert (st, body.decode().split("\n")) == (500, stack)
    web.wait_line(lambda l: l == stack[-1], stderr=True)
    said = web.errors()
    at = said.index(" Error running script stack.js end: " + stack[0])
    assert said[at + 1:at + len(stack)] == stack[1:], said[at:]
    assert not [l for l in said if ROOT in l], said


def test_missing_script_is_500(web):
    publish(web, "/none", None, name="missing.js")
    st, _, _, body = get(web, "/none")
    assert st == 500 and b"missing.js" in body


EMPTY = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize("script", [
    'var x = 1;',
    'sendResponse("");',
    'sendResponse(renderTemplate("{% if %}", {}));',
    'sendResponse(renderTemplate("nothere.tpl", {}));',
])
def test_a_page_that_sends_no_body_still_gets_a_status(web, script):
    publish(web, "/quiet", script)
    assert raw(web, "/quiet") == EMPTY


@pytest.mark.parametrize("script,status", [
    ('throw new Error("boom");', 500),
    (None, 500),
])
def test_error_replies_carry_their_length(web, script, status):
    publish(web, "/err", script, name="err.js")
    out = raw(web, "/err")
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % status), out
    lengths = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    assert lengths == [b"Content-Length: %d" % len(body)], out


def test_send_bytes(web):
    publish(web, "/raw", 'sendBytes("", new Uint8Array([65, 66, 0, 67]));')
    assert get(web, "/raw") == (200, "text/html", "4", b"AB\0C")
    publish(web, "/typed", 'sendResponse("early"); print("typed " + [sendBytes("image/x", new Uint8Array([1, 2])),'
                           ' sendBytes("image/x", new Uint8Array([3])), sendBytes("a", new Uint8Array(0))].join());')
    st, ct, length, body = get(web, "/typed")
    assert (st, ct, length, body) == (200, "image/x", "2", b"\x01\x02")
    web.wait_line(lambda l: l == "JS Web >>typed true,false,false")
    web.wait_line(lambda l: "typed.js" in l and "dropped" in l, stderr=True)


def reply_and_length(web, path, method="GET"):
    """(head, bytes after it) of a request, read until the server closes."""
    s = web.connect()
    s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (method, path)).encode())
    head, rest = read_to_close(s)
    return head.decode(), rest


def test_send_bytes_never_sends_past_what_its_head_declared(web):
    """A reply whose head declared its length takes no more bytes, and no
    head follows bytes already sent: each such call answers false and sends
    nothing; text collected after sendBytes began the reply answers false."""
    publish(web, "/declared", 'var a = sendBytes("application/octet-stream", new Uint8Array([1, 2, 3, 4, 5, 6]));'
                              ' var b = sendBytes("", new Uint8Array([65, 66]));'
                              ' var c = sendResponse("late");'
                              ' print("declared " + [a, b, c].join());')
    head, rest = reply_and_length(web, "/declared")
    assert "Content-Length: 6" in head.split("\r\n"), head
    assert rest == bytes([1, 2, 3, 4, 5, 6])
    web.wait_line(lambda l: l == "JS Web >>declared true,false,false")
    publish(web, "/ownhead", 'var a = sendBytes("", new Uint8Array([65, 66]));'
                             ' var b = sendBytes("text/plain", new Uint8Array([67]));'
                             ' print("own " + [a, b].join());')
    assert get(web, "/ownhead") == (200, "text/html", "2", b"AB")
    web.wait_line(lambda l: l == "JS Web >>own true,false")


def test_head_on_a_page_gets_the_head_of_its_get(web):
    """HEAD runs the page as GET does and answers its head alone, with the
    length its body would have."""
    publish(web, "/text", 'sendHeader("text/plain"); sendResponse("hello");')
    publish(web, "/bytes", 'sendBytes("image/x", new Uint8Array([1, 2, 3]));')
    publish(web, "/fails", 'throw new Error("boom");')
    for path, status, ctype, length in [("/text", 200, "text/plain", 5), ("/bytes", 200, "image/x", 3),
                                        ("/fails", 500, "text/plain", None)]:
        get_head, get_body = reply_and_length(web, path)
        head, rest = reply_and_length(web, path, "HEAD")
        assert head == get_head, path
        assert head.startswith("HTTP/1.1 %d " % status) and "Content-Type: %s" % ctype in head, head
        assert "Content-Length: %d" % len(get_body) in head.split("\r\n"), head
        assert length is None or len(get_body) == length
        assert rest == b"", path


def test_print(web):
    publish(web, "/pr", 'print("a", 1, true, {}); print(undefined); print(1.5, 1e300); print();')
    assert raw(web, "/pr") == EMPTY
    web.wait_line(lambda l: l == "JS Web >>a1.000000TRUEobject[]")
    web.wait_line(lambda l: l == "JS Web >>")
    # "%f" keeps 1e300 exactly: no length limit.
    web.wait_line(lambda l: l.startswith("JS Web >>1.5000001000000000000") and l.endswith("0.000000") and len(l) > 300)


def test_load_and_include(web, tmp_path):
    (web.pages / "lib.js").write_text("var fromLib = 41;")
    (web.pages / "bad.js").write_text("throw new Error('lib failed');")
    publish(web, "/ld", 'var r = [load("lib.js"), include("lib.js"), load("nothere.js"), load(""), load(3),'
                        ' load("bad.js"), load("file:///etc/passwd")];'
                        ' sendResponse(JSON.stringify(r) + fromLib);')
    assert get(web, "/ld")[3] == b"[true,true,false,false,false,false,false]41"
    web.wait_line(lambda l: l == "JS Web >>Error while processing load('bad.js') : ", stderr=True)
    web.wait_line(lambda l: l.startswith("       >> ... : Error: lib failed"), stderr=True)


def test_bytecode_pages(web):
    (web.pages / "src.js").write_text('sendResponse("compiled " + (1 + 2));')
    out = web.pages / "bc.js"
    assert web.ask("compile %s %s" % (web.pages / "src.js", out), "compile")[-1].startswith("compiled")
    dump = out.read_bytes()
    publish(web, "/bc", None, name="bc.js")
    assert get(web, "/bc")[3] == b"compiled 3"
    for name, data in (("trunc.js", dump[:len(dump) // 2]), ("flip.js", dump[:20] + bytes([dump[20] ^ 1]) + dump[21:])):
        (web.pages / name).write_bytes(data)
        publish(web, "/" + name, None, name=name)
        st, _, _, body = get(web, "/" + name)
        assert st == 500 and b"refused" in body


MAILBOX_TASK = """
MBoxCreate("pbox");
MBoxCreate("pready");
MBoxPost("pready", "up");
var m;
while (!(m = MBoxPopWait("pbox", 100)).msg_valid || m.msg_payload != "later") ;
"""


def test_mailbox_functions(web, tmp_path):
    task = tmp_path / "boxes.js"
    task.write_text("MBoxCreate('pbox'); MBoxCreate('pready'); while (true) sleep(50);")
    web.task(str(task))
    publish(web, "/mb", """
        var r = {};
        r.missing = MBoxPost("nobox", 1);
        r.few = MBoxPost("pbox");
        r.num = MBoxPost("pbox", 1.5);
        r.bool = MBoxPost("pbox", true);
        r.obj = MBoxPost("pbox", {a: [1]});
        r.undef = MBoxPost("pbox", undefined);
        r.fn = MBoxPost("pbox", function() {});
        r.check = MBoxCheck("pbox");
        r.check2 = MBoxCheck("pbox", "x");
        r.exists = [MBoxExists("pbox"), MBoxExists("nobox"), MBoxExists()];
        r.pops = [MBoxPop("pbox"), MBoxPop("pbox"), MBoxPop("pbox"), MBoxPop("pbox"), MBoxPop("nobox")];
        r.popNone = typeof MBoxPop();
        r.waitNone = typeof MBoxPopWait("pbox");
        var t0 = Date.now();
        r.waitMissing = MBoxPopWait("nobox", 5000);
        r.fastMissing = Date.now() - t0 < 1000;
        r.waitZero = MBoxPopWait("pbox", 0);
        try { MBoxCheck(3); } catch (e) { r.typeErr = e.name; }
        sendHeader("application/json");
        sendResponse(JSON.stringify(r));
    """)
    st, _, _, body = get(web, "/mb")
    assert st == 200, body
    r = json.loads(body)
    none = {"msg_valid": False, "msg_from": -1}
    assert r == {
        "missing": False, "few": False, "num": True, "bool": True, "obj": True, "undef": False, "fn": False,
        "check": True, "check2": False, "exists": [True, False, False],
        "pops": [{"msg_valid": True, "msg_from": 0, "msg_payload": "1.500000"},
                 {"msg_valid": True, "msg_from": 0, "msg_payload": "true"},
                 {"msg_valid": True, "msg_from": 0, "msg_payload": '{"a":[1]}'}, none, none],
        "popNone": "undefined", "waitNone": "undefined", "waitMissing": none, "fastMissing": True,
        "waitZero": none, "typeErr": "TypeError"}


def test_pop_wait_gets_a_later_message(web, tmp_path):
    task = tmp_path / "later.js"
    task.write_text("MBoxCreate('lbox'); MBoxCreate('lgo');"
                    "while (!MBoxPopWait('lgo', 100).msg_valid) ; sleep(200); MBoxPost('lbox', 'later');"
                    "while (true) sleep(50);")
    web.task(str(task))
    publish(web, "/later", 'MBoxPost("lgo", 1); var m = MBoxPopWait("lbox", 5000); sendResponse(JSON.stringify(m));')
    st, _, _, body = get(web, "/later")
    m = json.loads(body)
    assert (m["msg_valid"], m["msg_payload"]) == (True, "later") and m["msg_from"] >= 0


def test_unpublish_ends_a_waiting_page(web, tmp_path):
    task = tmp_path / "idle.js"
    running = tmp_path / "running"
    # The page tells this task when it runs.
    task.write_text("MBoxCreate('ubox'); MBoxCreate('uin'); "
                    "while (!MBoxPopWait('uin', 50).msg_valid) {} "
                    "IO.fwrite(%s, 'yes'); while (true) sleep(50);" % json.dumps(str(running)))
    web.task(str(task))
    publish(web, "/wait", 'MBoxPost("uin", 1); MBoxPopWait("ubox", 60000); sendResponse("late");')
    result = {}
    t = threading.Thread(target=lambda: result.update(r=get(web, "/wait")))
    t.start()
    wait_for(lambda: running.exists() and running.stat().st_size > 0, 20, "the page running")
    line = web.ask("unpage /wait", "unpaged")[-1]
    t.join(10)
    assert result["r"][0] == 500 and b"Page killed" in result["r"][3]
    assert int(line.split()[-1]) < 1000


class SilentServer:
    """Accepts connections on a free loopback port and never says a word."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._accept)
        self.thread.start()

    def _accept(self):
        while not self.done.is_set():
            try:
                self.conns.append(self.sock.accept()[0])
            except socket.timeout:
                pass

    def close(self):
        self.done.set()
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()


# Each waits on the silent peer (or a command) far longer than the test:
# unpublishing must end it through the page's stop.
BLOCKED = [
    ("http", 'IO.HTTPGetExt("http://127.0.0.1:%(port)d/x", 600);'),
    ("ftp", 'IO.FTPSend({host: "127.0.0.1:%(port)d", user: "u", password: "p"}, "%(file)s");'),
    ("sftp", 'IO.SFTPSend({host: "127.0.0.1", tcp_port: %(port)d, user: "u", password: "p",'
             ' destination_folder: "/"}, "%(file)s");'),
    ("tle", 'TLE.loadTLE("http://127.0.0.1:%(port)d/sats.tle");'),
    ("exec", 'System.exec({command: "/bin/sh", args: ["-c", "touch %(file)s.started; exec sleep 600"]});'),
]


@pytest.mark.parametrize("name,call", BLOCKED, ids=[b[0] for b in BLOCKED])
def test_unpublish_ends_a_page_blocked_outside_the_engine(web, tmp_path, name, call):
    peer = SilentServer()
    try:
        upload = tmp_path / ("upload-" + name)
        upload.write_text("data")
        publish(web, "/blocked", call % {"port": peer.port, "file": upload} + ' sendResponse("late");')
        result = {}
        t = threading.Thread(target=lambda: result.update(r=get(web, "/blocked")))
        t.start()
        started = tmp_path / ("upload-%s.started" % name)
        wait_for(lambda: peer.conns or started.exists(), 20, "the page's transfer or command")
        line = web.ask("unpage /blocked", "unpaged")[-1]
        t.join(20)
        assert result["r"][0] == 500 and b"Page killed" in result["r"][3]
        # Well within the transfers' own time-outs (curl asks about once a second).
        assert int(line.split()[-1]) < 5000
    finally:
        peer.close()


def test_time_limit(web):
    web.ask("timelimit 1", "timelimit")
    publish(web, "/spin", 'for (;;) {}')
    publish(web, "/sleepy", 'MBoxPopWait("nobox-at-all", 1); for (var i = 0; ; i++) getParameter("x");')
    for uri in ("/spin", "/sleepy"):
        t0 = time.monotonic()
        st, _, _, body = get(web, uri)
        assert st == 500 and b"Page killed" in body
        assert time.monotonic() - t0 < 9
    web.ask("timelimit 0", "timelimit")


# A page heap's own functions and classes under hostile arguments: a seeded
# run of TAVEX_FUZZ_SECONDS (default 3, seed TAVEX_FUZZ_SEED) inside one page
# request. Its classes and modules are the tasks' (the script fuzzer covers
# them there too); the calls that write files, reach other hosts or run
# programs are left out, as there.
PAGE_FUZZ = r"""
var G = this, seed = (%(seed)d >>> 0) || 1, calls = 0;
function rnd() {
    seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
    return seed / 4294967296;
}
function pick(a) { return a[Math.floor(rnd() * a.length)]; }
var FUNCTIONS = ['getParameter', 'sendHeader', 'sendResponse', 'sendBytes', 'load', 'include', 'print',
                 'timestamp', 'renderTemplate', 'rename', 'MBoxPost', 'MBoxCheck', 'MBoxExists', 'MBoxPop',
                 'MBoxPopWait'];
var CLASSES = { JImage: [[], ['w']], SQLite: [['fuzz']], SharedMap: [['fuzz'], ['']] };
var MODULES = ['TLE', 'IO', 'System'];
var SKIP = { 'System.exec': 1, 'System.kill': 1, 'System.PowerOFF': 1, 'System.Reboot': 1, 'System.mkFifo': 1,
             'System.GPSConnect': 1, 'System.getCpuLoad': 1, 'IO.fwrite': 1, 'IO.fwritestr': 1, 'IO.fappend': 1,
             'IO.fappendstr': 1, 'IO.frename': 1, 'IO.fdelete': 1, 'IO.HTTPGet': 1, 'IO.HTTPPost': 1,
             'IO.HTTPGetExt': 1, 'IO.HTTPPostExt': 1, 'IO.FTPSend': 1, 'IO.SFTPSend': 1, 'SQLite.open': 1 };
var instances = [];
function freeSome() {
    var o = pick(instances);
    if (o) try { Duktape.fin(Object.getPrototypeOf(o))(o); } catch (e) {}
}
var numbers = [0, 1, -1, 2, 7, 100, 4096, NaN, Infinity, -Infinity, 1e20, -1e20, 2147483648, -2147483648,
               9007199254740993, 0.5, -0.5, Number.MAX_VALUE, Number.MIN_VALUE, -0];
var strings = ['', 'x', 'a\u0000b', '{}', '[1,2]', '{"a":[1,{"b":2}]}', 'null', '"q"', 'fuzz', 'w', '{{ a }}',
               '../../../etc/passwd', new Array(2000).join('z'), '\u20ac\ud800', 'text/html\r\nX: 1'];
function buffers() {
    var ab = new ArrayBuffer(64);
    return [new ArrayBuffer(0), new Uint8Array(7), new Float32Array(8), new Uint8Array(ab, 8, 16),
            new DataView(ab, 2, 9), Duktape.dec('hex', '00ff80'), new Buffer(5)];
}
function hostile() {
    switch (Math.floor(rnd() * 6)) {
    case 0: return { valueOf: function () { freeSome(); return pick(numbers); } };
    case 1: return { toString: function () { freeSome(); return pick(strings); } };
    case 2: return { toJSON: function () { freeSome(); return { a: pick(numbers) }; } };
    case 3: return { valueOf: function () { throw new Error('valueOf throws'); },
                     toString: function () { throw new Error('toString throws'); } };
    case 4: var c = {}; c.self = c; return c;
    default: return new Proxy({}, { get: function () { freeSome(); return 1; } });
    }
}
function value() {
    var r = rnd();
    if (r < 0.25) return pick(numbers);
    if (r < 0.45) return pick(strings);
    if (r < 0.55) return pick(buffers());
    if (r < 0.7) return hostile();
    if (r < 0.8) return pick(instances);
    return pick([undefined, null, true, false, {}, [], [1, 2, 3], function () {}, Symbol('s'), G, Duktape]);
}
function args() {
    var a = [], n = Math.floor(rnd() * 4);
    for (var i = 0; i < n; i++) a.push(value());
    return a;
}
var targets = FUNCTIONS.map(function (f) { return { fn: G[f] }; });
Object.keys(CLASSES).forEach(function (name) {
    Object.getOwnPropertyNames(G[name].prototype).forEach(function (m) {
        if (typeof G[name].prototype[m] === 'function' && !SKIP[name + '.' + m])
            targets.push({ fn: G[name].prototype[m] });
    });
});
MODULES.forEach(function (name) {
    Object.getOwnPropertyNames(G[name]).forEach(function (m) {
        if (typeof G[name][m] === 'function' && !SKIP[name + '.' + m]) targets.push({ mod: G[name], fn: G[name][m] });
    });
});
var deadline = Date.now() + %(seconds)d * 1000;
while (Date.now() < deadline) {
    if (instances.length < 20 || rnd() < 0.05) {
        var name = pick(Object.keys(CLASSES));
        var a = rnd() < 0.5 ? pick(CLASSES[name]) : args();
        try { instances.push(new (Function.prototype.bind.apply(G[name], [null].concat(a)))()); } catch (e) {}
    }
    if (instances.length > 100) instances.splice(0, 50);
    var t = pick(targets);
    var self = t.mod || (rnd() < 0.8 ? pick(instances) : value());
    try { t.fn.apply(self, args()); } catch (e) {}
    if (++calls %% 1000 === 0) Duktape.gc();
}
MBoxPost("pagefuzz", String(calls));
"""


def test_page_functions_survive_hostile_arguments(web, tmp_path):
    seconds = int(os.environ.get("TAVEX_FUZZ_SECONDS", "3"))
    seed = int(os.environ.get("TAVEX_FUZZ_SEED", "1"))
    web.ask("timelimit %d" % (seconds + 60), "timelimit")
    task = tmp_path / "box.js"
    task.write_text("MBoxCreate('pagefuzz'); while (true) sleep(50);")
    web.task(str(task))
    publish(web, "/fuzz", PAGE_FUZZ % {"seconds": seconds, "seed": seed})
    publish(web, "/done", 'var m = MBoxPopWait("pagefuzz", 1000); sendResponse(m && m.msg_valid ? m.msg_payload : "none");')
    publish(web, "/exists", 'sendResponse(String(MBoxExists("pagefuzz")));')
    wait_for(lambda: get(web, "/exists")[3] == b"true", 10, "the task's box")

    def fuzz():
        try:
            c = web.http()
            c.timeout = seconds + 60
            c.request("GET", "/fuzz")
            c.getresponse().read()
        except Exception:
            pass  # sendBytes may have written anything into the reply
    t = threading.Thread(target=fuzz)
    t.start()
    # The page's own end, whatever its reply became; the server still answers.
    calls = wait_for(lambda: (lambda b: b if b != b"none" else None)(get(web, "/done")[3]), seconds + 60,
                     "the fuzz page's end")
    t.join(30)
    assert calls.isdigit() and int(calls) > 0
    print("page fuzz: seed %d, %s calls in %d s" % (seed, calls.decode(), seconds))
    web.ask("timelimit 0", "timelimit")


TEMPLATES = [
    ("hello.tpl", "{{ name }}", 200, b"world"),
    ("plain.tpl", "<b>a & b</b>\n", 200, b"<b>a & b</b>\n"),
    ("stmt.tpl", "{% if name %}x{% endif %}", 200, b"x"),
    ("list.tpl", '{% set l = [3, 1, 2] %}<ul>\n{%- for i in sort(l) %}\n<li>{{ loop.index1 }}:{{ i }}</li>\n'
                 '{%- endfor %}\n</ul>{% include "parts/foot.inc" %}', 200,
     # "{%-" strips only blanks that are all their line holds, not the line break.
     b"<ul>\n\n<li>1:1</li>\n\n<li>2:2</li>\n\n<li>3:3</li>\n\n</ul><p>5 true</p>"),
    ("parts/foot.inc", '{# the footer #}<p>{{ length(name) }} {{ name == "world" and not false }}</p>', None, None),
    # Errors: 500, with the place inside the folder, and one line on standard error.
    ("unknown.tpl", "{{ who }}", 500, "unknown.tpl:1:4: variable 'who' not found"),
    ("syntax.tpl", "line 1\n{% for x in %}{% endfor %}", 500, "syntax.tpl:2:13: expected an expression"),
    # Deeper than the parser allows: the page's usual error, the server lives on.
    ("deep.tpl", "{{ " + "(" * 100 + "1" + ")" * 100 + " }}", 500, "deep.tpl:1:68: expression nested too deep"),
    # Templates are their author's files: an include may leave the folder
    # (a name from the request never does).
    ("above.tpl", '{% include "../secret.tpl" %}', 200, b"outside"),
    # Long runs of an operator render (they overflowed the stack once).
    ("chain.tpl", "{{ " + " + ".join(["1"] * 1800) + " }} {{ " + " and ".join(["true"] * 10000) + " }} {{ "
     + " == ".join(["1"] * 10000) + " }} {{ length(" + " + ".join(['"a"'] * 10000) + ") }}", 200,
     b"1800 true false 10000"),
    # Template inheritance.
    ("base.tpl", "<{% block b %}base{% endblock %}>", 200, b"<base>"),
    ("child.tpl", '{% extends "base.tpl" %}{% block b %}{{ name }}+{{ super() }}{% endblock %}', 200,
     b"<world+base>"),
]


def test_template_pages(web, tmp_path):
    d = tmp_path / "tpl"
    (d / "parts").mkdir(parents=True)
    (tmp_path / "secret.tpl").write_text("outside")
    for name, text, _, _ in TEMPLATES:
        (d / name).write_text(text)
    web.ask("template /pages %s" % d, "template")
    for name, _, status, body in TEMPLATES:
        if status is None:
            continue
        st, ct, length, got = get(web, "/pages/" + name[:-4])
        assert st == status, (name, got)
        if status == 200:
            assert (ct, length, got) == ("text/html", str(len(body)), body)
        else:
            assert got.decode() == "Template error: " + body, got
            web.wait_line(lambda l: l == "template page: %s/%s" % (d, body), stderr=True, what=body)
    for path in ("/pages/..%2fsecret", "/pages/missing"):
        st, _, _, got = get(web, path)
        assert st != 200 and b"outside" not in got and str(tmp_path).encode() not in got, (path, st, got)
    # A dot segment, encoded: civetweb 1.16 takes it for "/" (and answers as
    # there), 1.15 hands it to the page handler, which refuses it.
    st, _, _, got = get(web, "/pages/%2e%2e")
    assert b"outside" not in got and str(tmp_path).encode() not in got, (st, got)
    assert st != 200 or got == get(web, "/")[3], got


def deepest_templates():
    """(name, text, body) of templates as deep as the bounds allow."""
    nots = "not " * 30
    text = ("{% if " + nots + "not v %}{% else %}{% for i in [1] %}") * 32 + "{{ " + "(" * 30 + nots + \
        "-v ^ 2 + at([v], 0)" + ")" * 30 + " }}" + "{% endfor %}{% endif %}" * 32
    ifs = "{% if 1 %}" * 64 + "{{ " + "(" * 62 + "1" + ")" * 62 + " }}" + "{% endif %}" * 64
    values = "{% set a = 1 %}{% for i in range(255) %}{% set a = [a] %}{% endfor %}{{ a }} {{ a == a }}"
    return [("deepest.tpl", "{% set v = 1 %}" + text, b"false"), ("ifs.tpl", ifs, b"1"),
            ("values.tpl", values, b"[" * 255 + b"1" + b"]" * 255 + b" true")]


def test_template_pages_render_on_the_worker_unless_deep(web, tmp_path):
    """A usual page renders on the HTTP worker's own stack; the deepest
    templates the bounds allow move to a big stack and answer the same, or
    with their error."""
    d = tmp_path / "tpl"
    d.mkdir()
    usual = "{% for i in range(40) %}<p>{{ name }} number {{ i }}</p>{% endfor %}"
    (d / "usual.tpl").write_text(usual)
    (d / "usual_err.tpl").write_text("{% for i in [1] %}{{ nope }}{% endfor %}")
    deep = deepest_templates()
    for name, text, _ in deep:
        (d / name).write_text(text)
    deep_err = "{% if 1 %}" * 64 + "{{ " + "(" * 62
    (d / "deep_err.tpl").write_text(deep_err + "nope" + ")" * 62 + " }}" + "{% endif %}" * 64)
    web.ask("template /pages %s" % d, "template")

    def moves():
        return int(web.ask("tplmoves", "tplmoves")[-1].split()[1])

    # The HTTP workers ask for stacks of about 100 KiB: on arm64 that is below
    # the thread minimum (128 KiB), so they get the default 8 MiB, where the
    # deepest templates fit and stay.
    moving = 0 if program_machine(os.environ["TAVEX_WEB_HARNESS"]) == AARCH64 else 1

    before = moves()
    for _ in range(3):
        st, ct, _, body = get(web, "/pages/usual")
        assert (st, ct, body) == (200, "text/html", b"".join(b"<p>world number %d</p>" % i for i in range(40)))
    st, _, _, body = get(web, "/pages/usual_err")
    assert st == 500 and body.decode() == "Template error: usual_err.tpl:1:22: variable 'nope' not found"
    assert moves() == before
    for i, (name, _, want) in enumerate(deep):
        st, ct, _, body = get(web, "/pages/" + name[:-4])
        assert (st, ct, body) == (200, "text/html", want), (name, body[:80])
        assert moves() == before + (i + 1) * moving
    st, _, _, body = get(web, "/pages/deep_err")
    assert st == 500 and body.decode().endswith(
        "Template error: deep_err.tpl:1:%d: variable 'nope' not found" % (len(deep_err) + 1)), body
    assert moves() == before + (len(deep) + 1) * moving


def test_render_template_from_page(web, tmp_path):
    (tmp_path / "t.tpl").write_text("{{ a.b }}-{{ list.1 }}-{{ x }}")
    (tmp_path / "loop.tpl").write_text("{% for v in list %}{% if isNumber(v) %}{{ v * 2 }}{% else %}{{ upper(v) }}"
                                       "{% endif %}{% if not loop.is_last %},{% endif %}{% endfor %}")
    publish(web, "/rt", 'sendResponse(renderTemplate("t.tpl", \'{"a":{"b":"B"},"list":[1,24.0],"x":true}\') + "|" +'
                        ' renderTemplate("t.tpl", {a: {b: 1.5}, list: [0, "s"], x: null}) + "|" +'
                        ' renderTemplate("loop.tpl", {list: [2, "s", 0.25]}) + "|" +'
                        ' renderTemplate("t.tpl") + renderTemplate("t.tpl", "not json") + renderTemplate("no.tpl", "{}"));')
    assert get(web, "/rt")[3] == b"B-24.0-true|1.5-s-|4,S,0.5|"
    for line in ("renderTemplate: t.tpl:1:4: variable 'a.b' not found", "renderTemplate: no.tpl: no template file"):
        web.wait_line(lambda l: l == line, stderr=True, what=line)


CAP = 2 * 1024 * 1024


def form_post(web, body, chunked):
    """(status line, body) of a form POST to /echo, its body sent whole or
    in 64 KiB chunks."""
    s = web.connect()
    head = b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    if chunked:
        s.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
        try:
            for i in range(0, len(body), 1 << 16):
                part = body[i:i + (1 << 16)]
                s.sendall(b"%x\r\n%s\r\n" % (len(part), part))
            s.sendall(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stopped reading past the cap
    else:
        try:
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        except (BrokenPipeError, ConnectionResetError):
            pass
    head, rest = read_to_close(s)
    return head.split(b"\r\n")[0], rest


@pytest.mark.parametrize("size,chunked,status", [
    (CAP, False, b"200"), (CAP, True, b"200"),
    (CAP + 1, False, b"413"), (CAP + 1, True, b"413"), (3 * CAP, True, b"413"),
])
def test_a_form_body_over_the_cap_is_refused_with_413(web, size, chunked, status):
    publish(web, "/echo", 'sendResponse("got " + getParameter("a").length);')
    body = b"a=" + b"x" * (size - 2)
    line, rest = form_post(web, body, chunked)
    assert line.split(b" ")[1] == status, (line, rest[:100])
    if status == b"200":
        assert rest == b"got %d" % (size - 2)
    # The server goes on answering.
    assert get(web, "/echo?a=yz")[3] == b"got 2"


@pytest.fixture
def web_short_bodies(tmp_path):
    """The harness with request bodies given 2 s by its configuration file."""
    exe = harness_with_conf(tmp_path, "[http_server]\nbody_time_limit_s = 2\n")
    pages = tmp_path / "pages"
    pages.mkdir()
    h = Harness(str(tmp_path), exe=exe)
    h.pages = pages
    h.ask("pages " + str(pages), "pages")
    yield h
    h.close()


CUT_BODIES = [
    # name, head lines, body sent, then: "close" (the client's side ends),
    # "silence" (it stays connected) or "trickle" (a byte per 200 ms), status
    ("short, then closed", b"Content-Length: 100000\r\n", b"a=bbbb", "close", 400),
    ("chunks, then closed", b"Transfer-Encoding: chunked\r\n", b"6\r\na=bbbb\r\n", "close", 400),
    ("a chunk cut, then closed", b"Transfer-Encoding: chunked\r\n", b"10\r\na=bbbb", "close", 400),
    ("short, then silence", b"Content-Length: 100000\r\n", b"a=" + b"b" * 998, "silence", 408),
    ("chunks, then silence", b"Transfer-Encoding: chunked\r\n", b"6\r\na=bbbb\r\n", "silence", 408),
    ("trickled past the body time limit", b"Content-Length: 1000\r\n", b"a=", "trickle", 408),
    ("whole", b"Content-Length: 6\r\n", b"a=bbbb", "silence", 200),
    ("whole chunks", b"Transfer-Encoding: chunked\r\n", b"6\r\na=bbbb\r\n0\r\n\r\n", "silence", 200),
]


def cut_post(web, head, body, then):
    """(status, seconds) of a form POST to /cut that sends body and then
    does as `then` says, read by its answer's Content-Length."""
    s = web.connect()
    s.settimeout(60)
    start = time.monotonic()
    s.sendall(b"POST /cut HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/x-www-form-urlencoded\r\n" + head + b"\r\n" + body)
    if then == "close":
        s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        head_end = out.find(b"\r\n\r\n")
        if head_end >= 0:
            lengths = [l for l in out[:head_end].split(b"\r\n") if l.lower().startswith(b"content-length:")]
            assert len(lengths) == 1, out
            if len(out) - head_end - 4 >= int(lengths[0].split(b":")[1]):
                break
        if then == "trickle":
            if not select.select([s], [], [], 0.2)[0]:
                try:
                    s.sendall(b"b")
                except OSError:
                    pass
                continue
        b = s.recv(65536)
        assert b, out
        out += b
    s.close()
    return int(out.split(b" ")[1]), time.monotonic() - start


def test_a_page_never_runs_on_a_body_that_did_not_arrive_whole(web_short_bodies):
    web = web_short_bodies
    publish(web, "/cut", 'print("ran " + getParameter("a")); sendResponse("page a=" + getParameter("a"));')
    got = {}

    def one(name, head, body, then):
        got[name] = cut_post(web, head, body, then)

    # The slow ones at once, the others one by one meanwhile: at most four
    # bodies of one address at a time, well inside its share of places.
    slow = [case for case in CUT_BODIES if case[3] != "close" and case[4] != 200]
    threads = [threading.Thread(target=one, args=case[:4]) for case in slow]
    for t in threads:
        t.start()
    for case in CUT_BODIES:
        if case not in slow:
            one(*case[:4])
    for t in threads:
        t.join(90)
    for name, _, _, then, status in CUT_BODIES:
        assert got[name][0] == status, (name, got[name])
        if then == "close":
            assert got[name][1] < 5, (name, got[name])
    print("FIGURE cut bodies", got)
    # Only the whole bodies ran the page, each with its parameter.
    web.wait_line(lambda l: len([x for x in web.lines() if x.startswith("JS Web >>")]) >= 2, what="the runs")
    time.sleep(0.5)
    assert [l for l in web.lines() if l.startswith("JS Web >>")] == ["JS Web >>ran bbbb"] * 2
    # One line, rate-limited: six cut bodies within 10 s say at most three.
    said = [l for l in web.errors() if "the page did not run" in l]
    assert 1 <= len(said) <= 3, said
    assert said[0].startswith("Page script cut.js: the request body from 127.0.0.1 "), said


MALFORMED_CHUNKS = [
    ("a size that is no number", b"zz\r\n", 0),
    ("a negative size", b"-1\r\n", 0),
    ("a size past 64 bits", b"ffffffffffffffffff\r\n", 0),
    # Its bytes are read as they come: some or all of the chunk before its end.
    ("a chunk not followed by CRLF", b"6\r\na=bbbbXX", None),
]


@pytest.mark.parametrize("body,read", [c[1:] for c in MALFORMED_CHUNKS], ids=[c[0] for c in MALFORMED_CHUNKS])
def test_a_malformed_chunked_body_is_answered_400_at_once(web, body, read):
    """The client stays connected after a chunked body it framed wrongly:
    400 at once (not 408 after the request time-out of 10 s), a line saying
    the client sent it wrongly, and the page does not run."""
    publish(web, "/cut", 'print("ran"); sendResponse("ran");')
    status, seconds = cut_post(web, b"Transfer-Encoding: chunked\r\n", body, "silence")
    assert status == 400
    assert seconds < time_bound_ms(3000) / 1000, seconds
    line = web.wait_line(lambda l: "the page did not run" in l, stderr=True, what="the line")
    said = re.fullmatch(r"Page script cut\.js: the request body from 127\.0\.0\.1 was sent wrongly by the client "
                        r"\(a chunk not framed as HTTP says\) after (\d+) bytes \(of a chunked body\), the page did "
                        r"not run: 400", line)
    assert said, line
    assert int(said.group(1)) == read if read is not None else int(said.group(1)) <= 6
    # The server goes on; the page never ran on the bad body.
    publish(web, "/ok", 'sendResponse("ok");')
    assert get(web, "/ok")[3] == b"ok"
    assert not [l for l in web.lines() if l.startswith("JS Web >>")]


def expect_request(web, head, body, send_body_after=None):
    """Sends head (a request head that asks "Expect: 100-continue"), then the
    body once the server says 100 Continue, or, when send_body_after is a
    number of seconds, after that long whatever it says. Returns what the
    server sent before the body went and everything it sent."""
    s = web.connect()
    s.settimeout(60)
    s.sendall(head)
    first = b""
    if send_body_after is None:
        while b"\r\n\r\n" not in first:
            b = s.recv(65536)
            if not b:
                break
            first += b
    else:
        if select.select([s], [], [], send_body_after)[0]:
            first = s.recv(65536)
    out = first
    if first.startswith(b"HTTP/1.1 100 ") or send_body_after is not None:
        try:
            s.sendall(body)
        except OSError:
            pass
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        out += b
    s.close()
    return first, out


def test_a_client_that_waits_for_100_continue_is_answered(web):
    """A body is asked for with 100 Continue once it will be read; a body
    that will not be read gets its final status at once instead; an HTTP/1.0
    client is never sent 100."""
    publish(web, "/echo", 'sendResponse("got " + getParameter("a").length);')
    head = (b"POST /echo HTTP/%s\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n")
    body = b"a=" + b"x" * 98
    first, out = expect_request(web, head % (b"1.1", len(body)), body)
    assert first == b"HTTP/1.1 100 Continue\r\n\r\n", first
    assert out.startswith(first + b"HTTP/1.1 200 OK\r\n") and out.endswith(b"got 98"), out
    # A reply of sendBytes after the 100 Continue.
    publish(web, "/bytes", 'sendBytes("image/x", new Uint8Array([65, 66, 67 + getParameter("a").length]));')
    first, out = expect_request(web, head.replace(b"/echo", b"/bytes") % (b"1.1", len(body)), body)
    assert first == b"HTTP/1.1 100 Continue\r\n\r\n", first
    assert out == first + (b"HTTP/1.1 200 OK\r\nContent-Type: image/x\r\nContent-Length: 3\r\n"
                           b"Connection: close\r\n\r\nAB\xa5"), out
    # Over the form cap: 413 at once, the body never asked for.
    first, out = expect_request(web, head % (b"1.1", CAP + 1), b"")
    assert first.startswith(b"HTTP/1.1 413 "), first
    assert b"100 Continue" not in out
    # An HTTP/1.0 client sends its body after a wait of its own.
    first, out = expect_request(web, head % (b"1.0", len(body)), body, send_body_after=0.5)
    assert out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"got 98"), out
    assert b"100 Continue" not in out


def curl_timed(args, timeout=120):
    """(status, body, seconds) of a curl run that waits a minute for 100 Continue."""
    out = subprocess.run(["curl", "-s", "--expect100-timeout", "60", "-o", "-", "-w", "\n%{http_code} %{time_total}"]
                         + args, capture_output=True, timeout=timeout)
    body, _, last = out.stdout.rpartition(b"\n")
    status, seconds = last.split()
    return int(status), body, float(seconds)


def test_curl_posts_a_large_form_at_once(web, tmp_path):
    """curl asks for 100 Continue before a body over 1 MiB; it is told at
    once, where it used to wait for its own time-out of 1 s."""
    publish(web, "/echo", 'sendResponse("got " + getParameter("a").length);')
    form = tmp_path / "form.txt"
    form.write_bytes(b"a=" + b"x" * (1500000 - 2))
    url = "http://127.0.0.1:%d/echo" % web.port
    expect = curl_timed(["--data-binary", "@" + str(form), url])
    plain = curl_timed(["-H", "Expect:", "--data-binary", "@" + str(form), url])
    print("FIGURE 1.5 MB form POST by curl: %.3f s, %.3f s without Expect" % (expect[2], plain[2]))
    assert expect[:2] == plain[:2] == (200, b"got 1499998")


def test_template_error_lines_are_short_and_say_where(web, tmp_path):
    """One line per failed render: a 200 KB name from the request is cut to
    its start and end; an include of itself and a chain past the include cap
    name the file and the depth."""
    (tmp_path / "self.tpl").write_text('a{% include "self.tpl" %}')
    for i in range(20):
        (tmp_path / ("d%d.tpl" % i)).write_text('x{%% include "d%d.tpl" %%}' % (i + 1))
    publish(web, "/rt", 'sendResponse("[" + renderTemplate(getParameter("t"), "{}") + "]");')
    long_name = "n" * 200000 + ".tpl"
    cases = [(long_name, lambda l: l.startswith("renderTemplate: nnnn") and l.endswith(".tpl: cannot open: File name too long")
              and "..." in l and len(l) < 500),
             ("self.tpl", lambda l: l == "renderTemplate: self.tpl:1:2: includes nested deeper than 16"),
             ("d0.tpl", lambda l: l == 'renderTemplate: d16.tpl:1:13: include "d17.tpl": includes nested deeper '
                                      'than 16')]
    for name, line in cases:
        start = len(web.errors())
        assert get(web, "/rt", "POST", "t=" + name, {"Content-Type": "application/x-www-form-urlencoded"})[3] == b"[]"
        web.wait_line(line, start=start, stderr=True, what=name[:20])
        assert all(len(l) < 500 for l in web.errors()[start:])
