"""A small HTTP peer for the client tests: writes its port to the file named by
its argument (or stdout) and serves until its stdin closes.

GET /size/N      -> 200 with N bytes of 'a'
GET /status/N    -> status N, empty body
GET /bytes/N     -> 200 with N bytes counting 0, 1, ... 255, 0, ...
GET /hang        -> reads the request and never answers
GET /slow/S      -> 200, one byte every 0.2 s for S seconds
GET /file/NAME   -> 200 with the bytes of NAME in the peer's working folder; 404 when there is none
POST /echo       -> 200 with the request body, prefixed by the user agent line
PUT /upload      -> 200 "got N" when a body of N bytes arrived; 500 for /upload-fail
"""
import http.server
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "size":
            self.reply(200, b"a" * int(parts[1]))
        elif parts[0] == "status":
            self.send_response(int(parts[1]))
            if int(parts[1]) in (301, 302):
                self.send_header("Location", "/size/3")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "bytes":
            self.reply(200, bytes(i % 256 for i in range(int(parts[1]))))
        elif parts[0] == "hang":
            time.sleep(3600)
        elif parts[0] == "slow":
            n = int(float(parts[1]) / 0.2)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"s")
                self.wfile.flush()
                time.sleep(0.2)
        elif parts[0] == "file" and len(parts) == 2 and parts[1] not in ("", ".", ".."):
            try:
                with open(parts[1], "rb") as f:
                    self.reply(200, f.read())
            except OSError:
                self.reply(404)
        else:
            self.reply(404)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        data = self.body()
        self.reply(200, ("UA=%s;" % self.headers.get("User-Agent")).encode() + data)

    def do_PUT(self):
        data = self.body()
        self.reply(500 if self.path.endswith("fail") else 200, b"got %d" % len(data))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
if len(sys.argv) > 1:
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
else:
    print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
