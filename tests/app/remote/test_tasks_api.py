"""The task-control API of `tavex -c -d <folder>`, black-box: listing, run,
kill, uploads, malformed requests, binding and digest login. Each program
listens on a free port of its own (remote_control/listen)."""
import ctypes
import filecmp
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import digestclient
from tavexrun import control_program, free_port, wait_until, write_file

# The port of the program under test, set by Tavex (one program per test).
PORT = None
URL = None
OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
CREATED = b"HTTP/1.1 200 Created\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def error(code, reason, why):
    """A refusal: its status and a JSON text saying why."""
    body = json.dumps({"error": why}, separators=(",", ":")).encode()
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (code, reason, len(body))) + body


def json_body(raw):
    """The body of a status answer, checked against its head."""
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close" % (
        len(body)), head
    return body


def talk(request, timeout=10, host="127.0.0.1"):
    """Sends the raw request (the socket stays open for writing) and returns
    every byte until the server closes."""
    with socket.create_connection((host, PORT), timeout=timeout) as s:
        s.sendall(request)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def request(method, target, body=b"", length=True, extra=b""):
    head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method.encode(), target.encode())
    if method == "POST":
        head += b"Content-Type: application/x-www-form-urlencoded\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + extra + b"\r\n" + body


def split(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return int(lines[0].split()[1]), lines, body


def pairs(body):
    """The document with every object as its list of (key, value) pairs."""
    return json.loads(body, object_pairs_hook=list)


def status():
    code, _, body = split(talk(request("GET", "/api/tasks", length=False)))
    assert code == 200
    return json.loads(body)


def tasks_named(name):
    return [t for t in status()["tasks"] if t["name"] == name]


def answering(host="127.0.0.1"):
    try:
        return split(talk(request("GET", "/api/tasks", length=False), host=host))[0] in (200, 401)
    except (OSError, IndexError, ValueError):
        return False


class Tavex:
    """`tavex -c -d <scripts>` with boot.js in the scripts folder, the
    program with its own conf/tavex.conf: remote control on a free loopback
    port, plus conf."""

    def __init__(self, boot="1;", conf="", wait=True, files=None, port=None):
        global PORT, URL
        self.root = tempfile.mkdtemp(prefix="tavex-api-")
        self.scripts = os.path.join(self.root, "scripts")
        for name, text in (files or {}).items():
            write_file(self.scripts, name, text)
        write_file(self.scripts, "boot.js", boot)
        program, self.port = control_program(self.root, conf, port)
        PORT, URL = self.port, "http://127.0.0.1:%d/api/tasks" % self.port
        self.proc = subprocess.Popen([program, "-c", "-d", self.scripts], cwd=self.root, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.wait = wait

    def started(self):
        if self.wait:
            # The port opens just before the handler is in place (404 meanwhile).
            assert wait_until(lambda: self.proc.poll() is not None or answering(), 20)
            assert self.proc.poll() is None, self.proc.communicate()

    def stop(self):
        if hasattr(self, "out"):
            return self.out.decode(errors="replace"), self.err.decode(errors="replace")
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.out, self.err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.out, self.err = self.proc.communicate(timeout=20)
        shutil.rmtree(self.root, ignore_errors=True)
        return self.out.decode(errors="replace"), self.err.decode(errors="replace")


@pytest.fixture
def tavex():
    made = []

    def start(**kw):
        t = Tavex(**kw)
        made.append(t)  # stopped even when it never answers
        t.started()
        return t
    yield start
    for t in made:
        _, err = t.stop()
        assert "Sanitizer" not in err, err


def test_an_idle_program_lists_nothing_but_the_runtime_store(tavex):
    # The server answers before the boot task exists: it leaves a mark.
    t = tavex(boot='IO.fwritestr("booted", "1");')
    assert wait_until(lambda: os.path.exists(os.path.join(t.scripts, "booted")), 20)
    assert wait_until(lambda: status()["tasks"] == [], 20)
    raw = talk(request("GET", "/api/tasks", length=False))
    body = json_body(raw)
    doc = pairs(body)
    assert [k for k, _ in doc] == ["tasks", "devices", "queues", "mailboxes", "sharedmaps"]
    # The runtime keeps the store "System" with its version; nothing else is there.
    version = json.loads(body)["sharedmaps"][0]["objects"][0]["stored_value"]
    assert body == ('{"tasks":[],"devices":[],"queues":[],"mailboxes":[],"sharedmaps":[{"name":"System","objects":'
                    '[{"key_name":"VERSION","stored_value":%s}]}]}' % json.dumps(version)).encode()


def test_a_running_system_is_listed_key_by_key(tavex):
    tavex(boot="""
        rename("lister");
        MBoxCreate("inbox");
        MBoxPost("inbox", "hello");
        var q = Queues.create("iq");
        new SharedMap("empty-store");
        var m = new SharedMap("store");
        m.store("b", {x: [1, "y"]});
        m.store("a", "text");
        while (true) sleep(20);
    """)
    # The last thing the script does is its second store: "System" has
    # objects from the start, so the store is asked for by name.
    assert wait_until(lambda: tasks_named("lister") and
                      [s for s in status()["sharedmaps"] if s["name"] == "store" and len(s["objects"]) == 2], 20)
    code, _, body = split(talk(request("GET", "/api/tasks", length=False)))
    doc = dict(pairs(body))
    task = doc["tasks"][0]
    assert [k for k, _ in task] == ["name", "tid", "os_pid", "parent_tid", "running_time", "state", "state_name",
                                    "mailboxes", "total_allocated"]
    task = dict(task)
    assert (task["name"], task["tid"], task["parent_tid"], task["mailboxes"]) == ("lister", 0, 0, True)
    assert task["os_pid"] > 0 and task["total_allocated"] > 0 and isinstance(task["running_time"], float)
    names = ["Init", "tsRunning", "tsSleeping", "tsWaiting", "tsInteractiveWait", "tsEnding", "tsKillRequest",
             "tsCrashed"]
    assert task["state_name"] == names[task["state"]]
    assert doc["devices"] == []
    assert doc["queues"] == [[("queue_name", "iq"), ("from_receiver", False), ("from_file", False),
                              ("to_file", False), ("streaming", False), ("length", 0), ("full", False)]]
    assert doc["mailboxes"] == [[("box_name", "inbox"), ("has_messages", True), ("is_full", False),
                                 ("send_mqtt", False)]]
    stores = [dict(s) for s in doc["sharedmaps"]]
    assert [s["name"] for s in stores] == ["System", "empty-store", "store"]
    assert stores[1]["objects"] == []
    assert stores[2]["objects"] == [[("key_name", "a"), ("stored_value", '"text"')],
                                    [("key_name", "b"), ("stored_value", '{"x":[1,"y"]}')]]


def test_run_and_kill(tavex):
    tavex(boot="""
        createTask("child.js");
        createTask("child.js");
        while (true) sleep(20);
    """, files={"child.js": "while (true) sleep(20);", "api.js": "while (true) sleep(20);"})
    assert wait_until(lambda: len(tasks_named("task")) == 2, 20)

    assert talk(request("POST", "/api/tasks", b"command=run&script=api.js")) == OK
    assert talk(request("POST", "/api/tasks", b"command=run&script=nothere.js")) == error(
        404, b"Not Found", "no such script")
    [api] = tasks_named("api")
    assert api["parent_tid"] == 0
    # Without "script": the status; any other command is refused.
    raw = talk(request("POST", "/api/tasks", b"command=run"))
    assert [t["name"] for t in json.loads(json_body(raw))["tasks"]] == ["boot", "task", "task", "api"]
    assert talk(request("POST", "/api/tasks", b"command=list&script=api.js")) == error(
        400, b"Bad Request", "unknown command: run or kill")

    # Killing the boot task (id 0) reaches the tasks its script made, which
    # take its parent id, 0, and the run one too.
    assert talk(request("POST", "/api/tasks", b"command=kill&pid=0")) == OK
    assert wait_until(lambda: status()["tasks"] == [], 20)
    assert talk(request("POST", "/api/tasks", b"command=kill&pid=0")) == error(
        404, b"Not Found", "no task with that pid")
    # The process stays up for the next run.
    assert talk(request("POST", "/api/tasks?command=run&script=api.js")) == OK
    assert wait_until(lambda: len(tasks_named("api")) == 1, 20)
    assert talk(request("POST", "/api/tasks", b"command=kill&pid=%d" % tasks_named("api")[0]["tid"])) == OK
    assert wait_until(lambda: status()["tasks"] == [], 20)


@pytest.mark.parametrize("reserve", ["1", "5", "10", "1000"])
def test_the_web_servers_reserve_leaves_the_remote_controls_workers_alone(tavex, reserve):
    """The remote control keeps its own ten workers, whatever the web
    server's reserved_workers: a POST with a body runs a script."""
    tavex(conf="[http_server]\nreserved_workers = %s\n" % reserve, files={"api.js": "while (true) sleep(20);"})
    assert talk(request("POST", "/api/tasks", b"command=run&script=api.js")) == OK
    assert wait_until(lambda: len(tasks_named("api")) == 1, 20)


def test_uploads_are_stored_byte_for_byte(tavex):
    t = tavex()
    data = bytes((i * 7919 >> 3) & 255 for i in range(200 * 1024 + 77))
    src = write_file(t.root, "upload.bin", data)
    assert talk(request("PUT", "/api/tasks?script_name=big.js", data)) == CREATED
    assert filecmp.cmp(src, os.path.join(t.scripts, "big.js"), shallow=False)

    # A 1000-character name: folders, as one file name is capped at 255.
    name = ""
    for c in "abcd":
        name += c * 200
        os.makedirs(os.path.join(t.scripts, name))
        name += "/"
    name += "z" * (1000 - len(name))
    script = b'print("uploaded"); new SharedMap("ran").store("done", 1);'
    assert talk(request("PUT", "/api/tasks?script_name=" + name, script)) == CREATED
    with open(os.path.join(t.scripts, name), "rb") as f:
        assert f.read() == script
    # An uploaded script runs (the run answers before the task has printed).
    assert talk(request("POST", "/api/tasks", b"command=run&script=" + name.encode())) == OK
    assert wait_until(lambda: any(m["name"] == "ran" and m["objects"] for m in status()["sharedmaps"]), 20)

    out, _ = t.stop()
    assert "virtual bool TasksHandler::handlePut(CivetServer*, mg_connection*) received 200.1 kB total\n" in out
    assert "(api:1)> uploaded" in out


def test_malformed_requests_get_a_4xx_with_a_json_reason(tavex):
    t = tavex()
    write_file(t.scripts, "keep.js", "old")
    cases = [
        (request("POST", "/api/tasks", b"script=x.js"), 400),
        (request("POST", "/api/tasks", b"command=run&script="), 400),
        (request("POST", "/api/tasks", b"command=run&script=../boot.js"), 400),
        (request("POST", "/api/tasks", b"command=kill"), 400),
        (request("POST", "/api/tasks", b"command=kill&pid=abc"), 400),
        (request("POST", "/api/tasks", b"command=kill&pid=-1"), 400),
        (request("POST", "/api/tasks", b"command=kill&pid=99999999999999999999"), 400),
        (request("POST", "/api/tasks?command=kill&pid=0", length=False), 411),
        (request("PUT", "/api/tasks", b"script_name=x.js"), 400),  # the body is never parameters
        (request("PUT", "/api/tasks?script_name=", b"x"), 400),
        (request("PUT", "/api/tasks?script_name=" + "n" * 1001, b"x"), 400),
        (request("PUT", "/api/tasks?script_name=keep.js%00x", b"x"), 400),
        (request("PUT", "/api/tasks?script_name=../keep.js", b"x"), 400),
        (request("PUT", "/api/tasks?script_name=keep.js", b""), 400),
        (request("PUT", "/api/tasks?script_name=keep.js", b"new", length=False), 411),
        (request("PUT", "/api/tasks?script_name=keep.js", b"new", length=False,
                 extra=b"Content-Length: 1000000000000\r\n"), 413),
        (request("PUT", "/api/tasks?script_name=keep.js", b"n" * 500, length=False,
                 extra=b"Content-Length: 1000\r\n"), 409),
    ]
    for raw, code in cases:
        got, lines, body = split(talk(raw))
        assert got == code, (raw[:80], lines)
        assert b"Content-Type: application/json" in lines
        reason = json.loads(body)
        assert list(reason) == ["error"] and reason["error"], body
        assert status()["tasks"] is not None  # still answering
    with open(os.path.join(t.scripts, "keep.js")) as f:
        assert f.read() == "old"
    assert sorted(os.listdir(t.scripts)) == ["boot.js", "keep.js"]


def listening_on_port():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, timeout=10).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % PORT))


OPEN_WARNING = ("remote control server: listening on %s without passwords: whoever reaches it can run and kill "
                "tasks and store scripts")


@pytest.mark.parametrize("conf, host, warned", [
    ("listen = 127.0.0.1:%(port)d\n", "127.0.0.1", None),
    ("listen = 0.0.0.0:%(port)d\n", "0.0.0.0", "0.0.0.0"),
    ("listen = 127.0.0.2:%(port)d\n", "127.0.0.2", None),
    ("listen = 0.0.0.0:%(port)d\npasswords = %(pw)s\n", "0.0.0.0", None),
])
def test_binding(tavex, conf, host, warned, tmp_path):
    pw = write_file(str(tmp_path), "passwords", digest_line("operator", "x"))
    port = free_port()
    t = tavex(conf="[remote_control]\n" + conf % {"pw": pw, "port": port}, port=port, wait=False)
    asked = host.replace("0.0.0.0", "127.0.0.1")
    assert wait_until(lambda: t.proc.poll() is not None or answering(asked), 20)
    assert listening_on_port() == ["%s:%d" % (host, port)]
    out, err = t.stop()
    assert "[INFO] Running remote control on port %d at %s...Quit with CTRL+C\n" % (port, host) in out
    if warned:
        assert err.count(OPEN_WARNING % warned) == 1, err
    else:
        assert "without passwords" not in err, err


def test_ipv6_binding_where_the_web_library_serves_it(tavex):
    port = free_port()
    t = tavex(conf="[remote_control]\nlisten = [::1]:%d\n" % port, port=port, wait=False)
    if ctypes.CDLL("libcivetweb.so.1").mg_check_feature(8):
        assert wait_until(lambda: t.proc.poll() is not None or listening_on_port(), 20)
        assert listening_on_port() == ["[::1]:%d" % port]
        out, _ = t.stop()
        assert "[INFO] Running remote control on port %d at ::1...Quit with CTRL+C\n" % port in out
    else:
        # Debian's build has no IPv6: one line before anything runs, not a
        # failed binding after the start.
        assert t.proc.wait(timeout=30) == 1
        _, err = t.stop()
        assert err.endswith(": listen address [::1] is IPv6, which this build of civetweb does not serve\n"), err
        assert len(err.splitlines()) == 1, err


def digest_line(user, password, realm="Password Required"):
    return "%s:%s:%s\n" % (user, realm, hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest())


def curl(*args):
    r = subprocess.run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}"] + list(args),
                       capture_output=True, text=True, timeout=30)
    return r.stdout


def test_digest_authentication(tavex):
    folder = tempfile.mkdtemp(prefix="tavex-pw-")
    try:
        pw = write_file(folder, "passwords", digest_line("operator", "op-secret") + digest_line("other", "x"))
        t = tavex(conf="[remote_control]\npasswords = %s\n" % pw)
        write_file(t.scripts, "api.js", "1;")
        src = write_file(t.root, "up.js", "print(2);")
        login = ["--digest", "-u", "operator:op-secret"]
        assert curl(*login, URL) == "200"
        assert curl(*login, "-d", "command=run&script=api.js", URL) == "200"
        assert curl(*login, "-T", src, URL + "?script_name=up.js") == "200"
        assert filecmp.cmp(src, os.path.join(t.scripts, "up.js"), shallow=False)
        assert curl(URL) == "401"
        assert curl("-d", "command=run&script=api.js", URL) == "401"
        assert curl("-T", src, URL + "?script_name=up2.js") == "401"
        assert curl("--digest", "-u", "operator:wrong", URL) == "401"
        assert not os.path.exists(os.path.join(t.scripts, "up2.js"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def challenge(lines):
    """The digest challenge among the reply's head lines."""
    return digestclient.challenge(next(l for l in lines if l.lower().startswith(b"www-authenticate:")).decode())


def answer(ch, method, uri, nc):
    return digestclient.answer(ch, method, uri, nc, "operator", "op-secret")


# api.js leaves one mark per run.
RUN_MARK = 'IO.fappendstr("runs.txt", "r");'


def runs(t):
    path = os.path.join(t.scripts, "runs.txt")
    return os.path.getsize(path) if os.path.exists(path) else 0


def test_a_captured_login_works_once(tavex, tmp_path):
    requests = pytest.importorskip("requests")
    pw = write_file(str(tmp_path), "passwords", digest_line("operator", "op-secret"))
    t = tavex(conf="[remote_control]\npasswords = %s\nnonce_lifetime_s = 2\n" % pw, files={"api.js": RUN_MARK})

    def ask(method, target, body=b"", auth=None):
        return split(talk(request(method, target, body, extra=b"Authorization: %s\r\n" % auth.encode())))

    code, lines, _ = split(talk(request("GET", "/api/tasks", length=False)))
    assert code == 401
    ch = challenge(lines)
    assert ch["qop"] == "auth" and ch["realm"] == "Password Required" and "stale" not in ch
    captured = answer(ch, "POST", "/api/tasks", 1)
    assert ask("POST", "/api/tasks", b"command=run&script=api.js", captured)[0] == 200
    # Replayed, with the same body or another one.
    assert ask("POST", "/api/tasks", b"command=run&script=api.js", captured)[0] == 401
    assert ask("POST", "/api/tasks", b"command=kill&pid=0", captured)[0] == 401
    # An answer made for one target, sent with another.
    put = answer(ch, "PUT", "/api/tasks?script_name=a.js", 2)
    assert ask("PUT", "/api/tasks?script_name=b.js", b"print(1);", put)[0] == 401
    assert ask("PUT", "/api/tasks?script_name=a.js", b"print(1);", put)[0] == 200
    assert not os.path.exists(os.path.join(t.scripts, "b.js"))
    # Past its lifetime the nonce is outdated, whatever the count.
    time.sleep(2.5)
    code, lines, _ = ask("POST", "/api/tasks", b"command=kill&pid=0", answer(ch, "POST", "/api/tasks", 3))
    assert code == 401 and challenge(lines)["stale"] == "true"

    # Clients that follow the challenge, over several requests and an outdated nonce.
    login = ["--digest", "-u", "operator:op-secret"]
    assert curl(*login, "-d", "command=run&script=api.js", URL) == "200"
    s = requests.Session()
    s.auth = requests.auth.HTTPDigestAuth("operator", "op-secret")
    for _ in range(3):
        assert s.post(URL, data={"command": "run", "script": "api.js"}, timeout=10).status_code == 200
    time.sleep(2.5)
    assert s.get(URL, timeout=10).status_code == 200
    assert s.put(URL, params={"script_name": "c.js"}, data=b"print(3);", timeout=10).status_code == 200
    assert wait_until(lambda: runs(t) == 5, 20)
    time.sleep(0.5)  # a replay that got through would show now
    assert runs(t) == 5


def test_conflicting_lengths_are_refused_before_anything_runs(tavex):
    t = tavex(files={"api.js": RUN_MARK})
    body = b"command=run&script=api.js"
    code, _, _ = split(talk(request("POST", "/api/tasks", body, length=False,
                                    extra=b"Content-Length: %d\r\nContent-Length: 7\r\n" % len(body))))
    assert code == 400
    assert talk(request("POST", "/api/tasks", body)) == OK
    assert wait_until(lambda: runs(t) == 1, 20)
    time.sleep(0.5)
    assert runs(t) == 1


def test_uploads_never_land_in_the_web_root(tavex):
    t = tavex(boot='System.setWebRoot("www"); new SharedMap("rooted").store("yes", 1); while (true) sleep(20);',
              files={"www/index.html": "<p>page</p>"})
    os.makedirs(os.path.join(t.scripts, "www", "sub"))
    os.symlink("www", os.path.join(t.scripts, "pages"))
    assert wait_until(lambda: any(m["name"] == "rooted" for m in status()["sharedmaps"]), 20)
    for name in ("www/note.shtml", "www/sub/x.js", "pages/note.shtml", "./www/a.js", "www//b.js", "www/index.html"):
        code, lines, body = split(talk(request("PUT", "/api/tasks?script_name=" + name, b"<!--#exec \"id\" -->")))
        assert code == 403, (name, lines)
        assert json.loads(body) == {"error": "script_name is inside the web root"}
    with open(os.path.join(t.scripts, "www", "index.html")) as f:
        assert f.read() == "<p>page</p>"
    assert sorted(os.listdir(os.path.join(t.scripts, "www"))) == ["index.html", "sub"]
    assert os.listdir(os.path.join(t.scripts, "www", "sub")) == []
    # Beside the root, as before.
    assert talk(request("PUT", "/api/tasks?script_name=wwwx.js", b"1;")) == CREATED
    assert talk(request("PUT", "/api/tasks?script_name=sub.js", b"1;")) == CREATED


def test_a_passwords_file_that_cannot_be_read_keeps_the_server_closed(tavex):
    t = tavex(conf="[remote_control]\npasswords = /nonexistent/passwords\n", wait=False)
    assert t.proc.wait(timeout=30) == 1  # -c asked for a server it cannot have: nothing runs
    out, err = t.stop()
    assert "passwords file [/nonexistent/passwords] cannot be read; the server stays closed" in err
    assert "Running remote control" not in out
