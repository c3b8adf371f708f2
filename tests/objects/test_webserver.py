"""Script class WebServer run by the real program in web mode on a free
port: constructor, error texts in their check order, publications seen by
HTTP and python3-websocket clients, the park in start() that a kill ends,
and the passwords file (in a private mount namespace)."""
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest
import websocket

from tavexrun import (ERR_TEXT_JS, OUT_JS, TAVEX, emulated, free_port, private_opt, run_ok, stop, values, wait_until,
                      write_file)

# try_(f): the value f returns, or "ERR:<text>" for what it throws.
PRE = OUT_JS + ERR_TEXT_JS + """
function try_(f) {
    try { out(f()); }
    catch (e) { print("ERR:" + (typeof e === "string" ? e : e.name + ":" + e.message)); }
}
"""


def web_run(script, **kw):
    port = free_port()
    return run_ok(PRE + script, options=["-w", "-p", str(port)], **kw)


class Program:
    """tavex -w -p <free port> on a boot script, kept running; its output
    lines are collected as they come."""

    def __init__(self, script, files=None, prefix=()):
        self.dir = tempfile.mkdtemp()
        self.port = free_port()
        write_file(self.dir, "boot.js", PRE + script)
        for name, data in (files or {}).items():
            write_file(self.dir, name, data)
        self.lines = []
        self.proc = subprocess.Popen(list(prefix) + emulated([TAVEX, "-w", "-p", str(self.port), "-f", "boot.js"]),
                                     cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, text, timeout=15):
        assert wait_until(lambda: any(text in l for l in self.lines), timeout), "\n".join(self.lines)

    def values(self):
        """The out() values of the boot task (the marker lines skipped)."""
        p, got = "(boot:0)> ", []
        for l in self.lines:
            if not l.startswith(p) or l[len(p):] in ("READY", "POSTED", "DELETED"):
                continue
            t = l[len(p):]
            got.append(t if t.startswith("ERR:") else json.loads(t))
        return got

    def http(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def close(self):
        stop(self.proc)
        self.reader.join(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def head(prog, uri):
    c = prog.http()
    c.request("GET", uri)
    r = c.getresponse()
    status, headers = r.status, dict(r.getheaders())
    c.close()
    return status, headers


def test_constructor_and_objects_without_native_part():
    r = web_run("""
        try_(function () { return WebServer(); });
        [[], ["pages"], [5], [{}], [null], [Symbol("s")]].forEach(function (a) {
            var w = new (Function.prototype.bind.apply(WebServer, [null].concat(a)))();
            out([w instanceof WebServer, w.remoteControl("/none", "box")]);
        });
        var n = new WebServer(5);
        var iq = new IQData();
        out([n.addHandler("/a", "b.js"), n.removeHandler("/a"), n.start(), n.publishSpectrum("/w", "q"),
             n.publishQueue("/q", 5), n.publishDDC("/d", 1), n.remoteControl("/q", "b"), n.addIQUploadQueue("/u", "q"),
             n.addWS("/ws", "t"), n.wsPost("t", 1), n.wsPostIQSpectrum("t", 1), n.wsPostF32Spectrum("", 1, 2, 3),
             n.wsPostAudio("t", 1)]);
    """)
    got = values(r)
    assert got[0].startswith("ERR:TypeError:")
    assert got[1:] == [
        [True, False], [True, False], [True, False], [True, False], [True, False], [True, False],
        [False] * 13,
    ]


def test_error_texts_in_their_check_order():
    r = web_run("""
        var w = new WebServer(), n = new WebServer(5);
        [
            function () { return w.addUser(); },
            function () { return n.addUser("a"); },
            function () { return w.addUser("", "p"); },
            function () { return w.addUser(1, 2); },
            function () { return w.addUser("a", "b", "c"); },
            function () { return n.delUser(); },
            function () { return w.delUser(""); },
            function () { return w.delUser("a", "b"); },
            function () { return n.publishSpectrum("/x"); },
            function () { return n.publishQueue("/x"); },
            function () { return w.publishQueue("/x", 5); },
            function () { return n.publishQueue("/x", 5); },
            function () { return w.publishQueue("/x", "q", "cf32"); },
            function () { return w.publishQueue("/x", "q", "CF32", 4); },
            function () { return n.publishDDC("/x"); },
            function () { return w.publishDDC("/x", {}); },
            function () { return n.publishDDC("/x", {}); },
            function () { return n.remoteControl("/x"); },
            function () { return n.addIQUploadQueue("/x"); },
            function () { return n.addWS("/x"); },
            function () { return n.wsPost("t"); },
            function () { return n.wsPostIQSpectrum("t"); },
            function () { return w.wsPostIQSpectrum("t", 5); },
            function () { return n.wsPostF32Spectrum("t", new Float32Array(2), 1); },
            function () { return w.wsPostF32Spectrum("", new Float32Array(2), 1, 2); },
            function () { return w.wsPostF32Spectrum("t", 5, 1, 2); },
            function () { return n.wsPostAudio("t"); },
            function () { return w.wsPostAudio("t", 5); },
            function () { return w.addHandler("/x"); },
            function () { return w.addHandler(5, "x.js"); },
            function () { return w.removeHandler(); },
            function () { return w.removeHandler(5); },
            function () { return w.wsPost("t", { toJSON: function () { return undefined; } }); },
            function () { return w.wsPost("t", function () {}); },
            function () { return w.wsPost(5, "x"); },
            function () { return w.publishQueue(5, "q"); },
            function () { return w.addWS({}, "t"); },
            function () { return n.addHandler(5, "x.js"); },
            function () { return n.removeHandler(5); },
        ].forEach(try_);
    """)
    W = "WebServer::"
    assert values(r) == [
        "ERR:" + W + "addUser() error check parameters.",
        "ERR:" + W + "addUser() error check parameters.",
        "ERR:" + W + "addUser() error check parameters.",
        "ERR:" + W + "addUser() error check parameters.",
        "ERR:" + W + "addUser() error check parameters.",
        "ERR:" + W + "delUser() error check parameters.",
        "ERR:" + W + "delUser() error check parameters.",
        "ERR:" + W + "delUser() error check parameters.",
        "ERR:" + W + "publishSpectrum() error check parameters.",
        "ERR:" + W + "publishQueue() error check parameters.",
        "ERR:" + W + "publishQueue(path, source [,format]) error check source parameter: Queue name required here.",
        False,
        "ERR:" + W + "publishStream(format=[cf32]) : Format specifier not recognized",
        True,
        "ERR:" + W + "publishDDC() error check parameters.",
        "ERR:" + W + "publishDDC(path, source [,format]) error check source parameter: DDCBankChannel object "
                     "required here.",
        False,
        "ERR:" + W + "remoteControl() error check parameters.",
        "ERR:" + W + "addIQUploadQueue() error check parameters.",
        "ERR:" + W + "addWS() error check parameters.",
        "ERR:" + W + "wsPost() error check parameters.",
        "ERR:" + W + "wsPostIQSpectrum() error check parameters.",
        "ERR:" + W + "wsPostIQSpectrum() error check IQ parameter.",
        "ERR:" + W + "wsPostF32Spectrum() error check parameters.",
        "ERR:" + W + "wsPostF32Spectrum( topicName ? ) error check parameters.",
        "ERR:" + W + "wsPostF32Spectrum( topicName, Float32Array ? ) error check parameters.",
        "ERR:" + W + "wsPostAudioSamples() error check parameters.",
        "ERR:" + W + "wsPostAudioSamples() error check parameters.",
        False,
        "ERR:TypeError:string required, found number (stack index 0)",
        False,
        "ERR:TypeError:string required, found number (stack index 0)",
        "ERR:" + W + "wsPost( name, object) error encoding 'object' parameter.",
        "ERR:" + W + "wsPost( name, object) error encoding 'object' parameter.",
        False,
        False,
        False,
        False,
        False,
    ]


def test_objects_freed_while_their_arguments_convert():
    r = web_run("""
        var w, iq;
        function fresh() { w = new WebServer(); iq = new IQData(); iq.setLength(2048, 1); }
        function free(o) { return function () { Duktape.fin(o)(o); return 64; }; }
        fresh(); try_(function () { return w.publishSpectrum("/h1", "hq", { valueOf: free(w) }, 15); });
        out(w.addWS("/h", "t"));
        fresh(); try_(function () { return w.wsPost("t", { toJSON: function () { Duktape.fin(w)(w); return 1; } }); });
        fresh(); try_(function () { return w.wsPostF32Spectrum("t", new Float32Array(4), { valueOf: free(w) }, 1); });
        fresh(); try_(function () { return w.wsPostIQSpectrum("t", iq, { valueOf: free(iq) }); });
        fresh(); try_(function () { return w.publishQueue({ toString: free(w) }, "hq"); });
        fresh(); try_(function () { return w.wsPost(Symbol("t"), "x"); });
        fresh(); try_(function () { return w.wsPostIQSpectrum("t", iq, NaN, 1e300); });
        fresh(); try_(function () { return w.publishSpectrum("/h2", "hq", -1e300, NaN); });
        Duktape.gc();
        out("end");
    """)
    assert values(r) == [True, True, False, False, False, False, False,
                         "ERR:DSP.wsPostIQSpectrum() wrong channel number", False, "end"]


def test_publications_seen_by_http_and_websocket_clients():
    prog = Program("""
        var w = new WebServer("edge");
        out([w.publishQueue("/q-headers", "ws-edge", "CF32HEADERS"), w.publishQueue("/q-four", "ws-edge", "cf32", 4)]);
        out([w.publishSpectrum("/wf2", "ws-wf"), w.publishSpectrum("/wf5", "ws-wf", 512, 10, 1),
             w.publishSpectrum("/wf-bad", "ws-wf", 1, 10)]);
        out([w.addHandler("/page", "page.js"), w.removeHandler("/nothing"), w.addWS("/ws", "edge-topic"),
             w.addWS("/page", "edge-topic")]);
        print("READY");
        while (!w.wsPost("edge-topic", "hello")) sleep(10);
        out(w.wsPost("edge-topic", 2));
        out(w.wsPost("edge-topic", new ArrayBuffer(0)));
        out(w.wsPostF32Spectrum("edge-topic", new Uint8Array(3), 100, 48000));
        out(w.wsPostF32Spectrum("edge-topic", new Uint8Array(4000), 100.5, 48000));
        var two = new IQData(); two.setLength(2048, 2);
        try_(function () { return w.wsPostIQSpectrum("edge-topic", two, 64, 2); });
        out(w.wsPostIQSpectrum("edge-topic", two, 4096));
        var empty = new IQData(); empty.setAttribute({ empty: true });
        out(w.wsPostAudio("edge-topic", empty));
        print("POSTED");
        w.start();
        print("never");
    """, files={"page.js": "sendResponse('page ok');"})
    try:
        prog.wait_line("READY")
        assert prog.values() == [[True, True], [True, False, False], [False, False, True, True]]
        st, h = head(prog, "/q-headers")
        assert st == 200 and h["Stream-Format"] == "RAWCF32/headers"
        st, h = head(prog, "/q-four")
        assert st == 200 and h["Stream-Format"] == "RAWCF32/noheaders"
        c = prog.http()
        c.request("GET", "/wf2")
        r = c.getresponse()
        assert r.status == 200 and "application/json" in r.getheader("Content-Type")
        json.loads(r.read())
        assert head(prog, "/wf5")[0] == 404 and head(prog, "/wf-bad")[0] == 404
        c = prog.http()
        c.request("GET", "/page")
        assert c.getresponse().read() == b"page ok"

        ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % prog.port, timeout=10)
        assert ws.recv_data() == (websocket.ABNF.OPCODE_TEXT, b"Hello")
        prog.wait_line("POSTED")
        got = []
        for _ in range(4):
            ws.send_binary(b"d")
            got.append(ws.recv_data()[1])
        ws.close()
        assert got[0] == b'f{"data_type":201,"user_type":1,"length":5}\0hello\0'
        assert got[1] == b'f{"data_type":201,"user_type":1,"length":8}\x002.000000\0'
        header, payload = got[2][1:].split(b"\0", 1)
        assert json.loads(header)["data_type"] == 201 and payload.endswith(b"\0")
        spectrum = json.loads(payload[:-1])
        assert spectrum["fft_size"] == 1000 and spectrum["sample_rate"] == 48000
        assert got[3] == b"e"
        assert prog.values()[3:] == [True, False, False, True, "ERR:DSP.wsPostIQSpectrum() wrong channel number",
                                     False, True]
        assert not any("never" in l for l in prog.lines)
    finally:
        prog.close()


def test_kill_ends_a_task_parked_in_start():
    r = web_run("""
        var t = createTask("park.js");
        while (!MBoxExists("parked")) sleep(5);
        sleep(200);
        var t0 = timestamp();
        out(System.kill(t));
        while (isTaskRunning(t)) sleep(2);
        var took = timestamp() - t0;
        out(took < 1000 ? "ended" : "took " + took);
    """, files={"park.js": """
        var w = new WebServer();
        MBoxCreate("parked");
        print("start");
        var r = w.start();
        print("after start " + r);
    """})
    assert values(r) == [True, "ended"]
    assert "start" in r.out and "after start" not in r.out


@pytest.fixture
def opt(tmp_path):
    """A private /opt for the program: its own mount namespace binds a folder
    of this test there, so no other program's passwords file is touched."""
    o = tmp_path / "opt"
    (o / "kestro" / "conf").mkdir(parents=True)
    return o


def curl_status(port, user, password):
    r = subprocess.run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                        "%s:%s" % (user, password), "http://127.0.0.1:%d/secret" % port],
                       capture_output=True, text=True, timeout=30)
    return int(r.stdout)


def test_users_of_protected_pages(opt):
    prog = Program("""
        var w = new WebServer();
        w.addHandler("/secret", "secret.js", true);
        out([w.addUser("op", "s3cret"), w.addUser("a:b", "x"), w.addUser("new\\nline", "x"), w.addUser("ok", "p\\nq")]);
        print("READY");
        while (IO.getfsize("go") < 1) sleep(10);
        out(w.delUser("op"));
        print("DELETED");
        w.start();
    """, files={"secret.js": "sendResponse('inside');"}, prefix=private_opt(opt))
    try:
        prog.wait_line("READY")
        assert prog.values() == [[True, False, False, False]]
        assert any("WebServer::addUser() a user name holds ':' or a control character" in l for l in prog.lines), \
            prog.lines
        passwords = opt / "kestro" / "conf" / "passwords.txt"
        lines = passwords.read_text().splitlines()
        assert len(lines) == 1 and lines[0].startswith("op:Password Required:")
        assert curl_status(prog.port, "op", "s3cret") == 200
        assert curl_status(prog.port, "op", "wrong") == 401
        write_file(prog.dir, "go", "1")
        prog.wait_line("DELETED")
        assert prog.values()[1] is True
        assert "op:" not in passwords.read_text()
        assert curl_status(prog.port, "op", "s3cret") == 401
    finally:
        prog.close()


def test_a_passwords_file_that_cannot_be_written_is_said(tmp_path):
    """Without the passwords file's folder, addUser and delUser answer false
    with a line naming the file and why, not silently."""
    o = tmp_path / "opt"
    o.mkdir()
    prog = Program("""
        var w = new WebServer();
        out([w.addUser("op", "s3cret"), w.delUser("op")]);
        print("READY");
    """, prefix=private_opt(o))
    try:
        prog.wait_line("READY")
        assert prog.values() == [[False, False]], prog.lines
        for method in ("addUser", "delUser"):
            said = [l for l in prog.lines if "WebServer::%s() cannot write" % method in l]
            assert len(said) == 1, prog.lines
            assert said[0].endswith("/opt/kestro/conf/passwords.txt: No such file or directory"), said
    finally:
        prog.close()


def test_channel_streams_in_the_catalogue_and_tunes_into_the_mailbox(tmp_path):
    query = "driver=tavextest,serial=CAT7,freq_ranges=24e6:1766e6,freq=100e6,log=%s" % (tmp_path / "calls.log")
    prog = Program("""
        var w = new WebServer();
        var radio = Soapy.makeDevice({query: "%s"});
        var bank = new DDCBank(radio);
        var ch = bank.createChannel(50000);
        ch.setOffset(2000);
        var qbank = new DDCBank(Queues.create("cat-wide"), 1000000, 3, 32768);
        var qch = qbank.createChannel(25000), running = qbank.createChannel(25000);
        running.start();
        MBoxCreate("tunes");
        out([w.publishDDC("/ddc/radio", ch), w.remoteControl("/ddc/radio", "tunes"),
             w.publishDDC("/ddc/queue", qch, "CF32HEADERS"), w.publishDDC("/ddc/running", running),
             w.publishQueue("/plain", "cat-wide")]);
        try_(function () { return w.publishDDC("/ddc/x", ch, "cf32"); });
        print("READY");
        for (;;) {
            var m = MBoxPopWait("tunes", 60000);
            print("TUNE " + m.msg_from + " " + m.msg_payload);
        }
    """ % query, files={})
    try:
        prog.wait_line("READY")
        assert prog.values() == [[True, True, True, False, True],
                                 "ERR:WebServer::publishStream(format=[cf32]) : Format specifier not valid"]
        c = prog.http()
        c.request("GET", "/api/endpoints")
        r = c.getresponse()
        cat = json.loads(r.read(), object_pairs_hook=list)
        assert [dict(e)["uri"] for e in cat] == ["/ddc/queue", "/ddc/radio"]
        assert [k for k, _ in cat[0]] == ["uuid", "uri", "samplerate", "center_frequency", "minrx", "maxrx", "srrx",
                                          "physical_device", "device_name", "device_serial",
                                          "device_center_frequency"]
        q, radio = dict(cat[0]), dict(cat[1])
        assert [q[k] for k in ("samplerate", "center_frequency", "minrx", "maxrx", "srrx", "physical_device",
                               "device_name", "device_serial", "device_center_frequency")] == \
            [25000, 0, 0, 0, 0, False, "", "", 0]
        assert [radio[k] for k in ("samplerate", "center_frequency", "minrx", "maxrx", "physical_device",
                                   "device_name", "device_serial", "device_center_frequency")] == \
            [50000, 100002000, 24000000, 1766000000, True, "tavextest", "CAT7", 100000000]
        assert radio["srrx"] > 0

        def tune(form, query=""):
            c = prog.http()
            c.request("POST", "/api/endpoints" + query, form, {"Content-Type": "application/x-www-form-urlencoded"})
            return json.loads(c.getresponse().read())

        assert tune("uuid=%s&action=tune&freq=145800000" % radio["uuid"]) == {"status": True}
        assert tune("", "?uuid=%s&action=tune&freq=1.5e6" % radio["uuid"]) == {"status": True}
        assert tune("uuid=%s&action=tune&freq=1" % q["uuid"]) == {"status": False}  # no mailbox named
        assert tune("uuid=%s&action=TUNE&freq=1" % radio["uuid"]) == {"status": False}
        prog.wait_line("TUNE 0 ", timeout=10)
        assert wait_until(lambda: sum(l.startswith("(boot:0)> TUNE") for l in prog.lines) == 2, 10)
        msgs = [json.loads(l.split(" ", 3)[3]) for l in prog.lines if l.startswith("(boot:0)> TUNE")]
        assert msgs == [{"action": "tune", "stream": "/ddc/radio", "frequency": 145800000},
                        {"action": "tune", "stream": "/ddc/radio", "frequency": 1}]
    finally:
        prog.close()
