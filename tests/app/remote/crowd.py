"""`tavex -c -w` on loopback ports with one endpoint of each kind that takes
a request body, crowds of clients that hold connections (idle, dripping a
request head, pacing a body), and the time a static file and the task
status take meanwhile. Used by the tests beside it and by
bench/web/slow_clients.py; every client stays on 127.0.0.1."""
import functools
import http.server
import os
import resource
import selectors
import socket
import statistics
import threading
import time
import urllib.parse
import urllib.request

from tavexrun import Started, control_program, emulated, free_port, port_open, private_opt, write_file


BOOT = r"""
System.setWebRoot("www");
var w = new WebServer();
Queues.create("wf-in");
Queues.create("up-in");
w.publishSpectrum("/wf", "wf-in", 1024, 5);
w.addIQUploadQueue("/up", "up-in");
w.addHandler("/page", "page.js");
w.addWS("/ws", "topic");
print("READY");
for (var i = 0; ; i++) {
    w.wsPost("topic", "post-" + i);
    sleep(100);
}
"""


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Program(Started):
    """The program with its remote control (-c) and web server (-w) on free
    loopback ports; conf is added to its configuration file."""

    def __init__(self, root, conf="", boot=BOOT, files=None, port=None, control=None):
        raise_file_limit()
        self.root = str(root)
        self.scripts = os.path.join(self.root, "scripts")
        opt = os.path.join(self.root, "opt")
        os.makedirs(os.path.join(opt, "kestro", "conf"), exist_ok=True)
        os.makedirs(os.path.join(opt, "kestro", "scripts", "wf"), exist_ok=True)
        write_file(self.scripts, "boot.js", boot)
        write_file(self.scripts, "page.js", 'sendResponse("page [" + getParameter("x") + "]");')
        write_file(self.scripts, "www/index.html", "<p>static</p>")
        for name, data in (files or {}).items():
            write_file(self.scripts, name, data)
        self.port = port or free_port()
        program, self.control = control_program(self.root, conf, control)
        # /opt is a folder of the caller (waterfall images, the passwords file).
        self.start(private_opt(opt) + emulated([program, "-c", "-w", "-p", str(self.port),
                                                "-d", self.scripts, "-f", "boot.js"]), self.scripts,
                   lambda: self.saw("(boot:0)> READY") and port_open(self.control) and port_open(self.port))


def timed_get(port, uri, timeout=30.0):
    """(status, seconds) of a GET on a fresh connection; status 0 when none came."""
    start = time.monotonic()
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, uri), timeout=timeout) as r:
            r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    except OSError:
        status = 0
    return status, time.monotonic() - start


def probe(port, uri, count, every=0.25, timeout=30.0):
    """count GETs one after another; (statuses, seconds) of each."""
    statuses, seconds = [], []
    for _ in range(count):
        st, s = timed_get(port, uri, timeout)
        statuses.append(st)
        seconds.append(s)
        time.sleep(every)
    return statuses, seconds


def summary(seconds):
    return "median %.2f s, worst %.2f s" % (statistics.median(seconds), max(seconds))


class Crowd:
    """count clients of one kind, driven by one thread until stop(), each
    opening a new connection when the server closes its own:
      "idle"  connects and sends nothing;
      "drip"  sends a request head one byte a second (it never ends);
      "paced" sends `head` at once, then `step` bytes of body every `every` s.
    """

    def __init__(self, port, kind, count, head=b"", step=16384, every=8.0, byte_every=1.0):
        self.port, self.kind, self.count = port, kind, count
        self.head, self.step, self.every, self.byte_every = head, step, every, byte_every
        self.sel = selectors.DefaultSelector()
        self.done = threading.Event()
        self.connects = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.connects += 1
        # state: [next send time, bytes of the drip head sent]
        self.sel.register(s, selectors.EVENT_READ, [now + 0.2, 0])

    def _close(self, s):
        self.sel.unregister(s)
        s.close()

    def _send(self, s, st, now):
        try:
            if self.kind == "drip":
                s.send(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"[st[1]:st[1] + 1] if st[1] < 44 else b"a")
                st[1] += 1
                st[0] = now + self.byte_every
            elif self.kind == "paced":
                s.send(self.head if st[1] == 0 else b"x" * self.step)
                st[1] += 1
                st[0] = now + (0.05 if st[1] == 1 else self.every)
            else:
                st[0] = now + 3600
        except (BlockingIOError, InterruptedError):
            st[0] = now + 0.05
        except OSError:
            return False
        return True

    def _run(self):
        now = time.monotonic()
        for _ in range(self.count):
            self._open(now)
        pending = 0
        while not self.done.is_set():
            now = time.monotonic()
            for key, _ in self.sel.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._close(key.fileobj)
                    pending += 1
            for key in list(self.sel.get_map().values()):
                if key.data[0] <= now and not self._send(key.fileobj, key.data, now):
                    self._close(key.fileobj)
                    pending += 1
            # Closed clients come back, a few at a time.
            for _ in range(min(pending, 50)):
                self._open(now)
                pending -= 1
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.done.set()
        self.thread.join(30)


def paced_head(method, uri, length, port=None, content_type="application/x-www-form-urlencoded"):
    host = "127.0.0.1" + (":%d" % port if port else "")
    return ("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (method, uri, host, content_type, length)).encode()


class Site:
    """Pages of folder on address:port; every other path is 404 and every
    answer closes its connection, so that each request of the page opens a
    new one to whatever holds the port then."""

    def __init__(self, address, port, folder=None, record=None):
        class Handler(http.server.SimpleHTTPRequestHandler):
            def end_headers(self):
                self.send_header("Connection", "close")
                self.close_connection = True
                super().end_headers()

            def do_GET(self):
                if record is not None:
                    q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
                    record(q.get("k", [""])[0], q.get("v", [""])[0])
                    self.send_response(204)
                    self.end_headers()
                    return
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, port),
                                                      functools.partial(Handler, directory=str(folder or ".")))
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(10)
            self.server = None
