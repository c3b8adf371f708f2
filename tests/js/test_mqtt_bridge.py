"""Mailboxes bridged to a real mosquitto broker on a free loopback port:
publishing, receiving, option rules, a broker that is down, broker logins and
the default login taken from the configuration file."""
import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import textwrap
import threading
import time

import pytest

from tavexrun import TAVEX, Broker, free_port, memory_bound_mib, run_script, time_bound_ms, vm_kib, wait_until

SECRET = "s3cret-Pa55"


@pytest.fixture
def broker():
    b = Broker()
    yield b
    b.stop()


@pytest.fixture
def login_broker():
    b = Broker(users={"tavex": SECRET})
    yield b
    b.stop()


def result(run):
    lines = run.lines()
    assert lines, run.out + run.err
    return json.loads(lines[-1])


def test_write_box_publishes_to_the_topic(broker):
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "tavex/w",
                            "-C", "2", "-W", "20"], stdout=subprocess.PIPE, text=True)
    try:
        # Posts until the subscriber has had two messages (it may join late).
        r = run_script("""
            var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "tavex/w", mode: "write"});
            var posts = [];
            for (var i = 0; i < 100; i++) {
                posts.push(MBoxPost("w", {seq: i}));
                sleep(100);
                if (argc() > 99) break;
            }
            print(JSON.stringify({ok: ok, check: MBoxCheck("w"), pop: MBoxPop("w"), posts: posts.length}));
        """ % broker.port, timeout=60)
        out, _ = sub.communicate(timeout=25)
    finally:
        sub.kill()
    assert r.rc == 0, r.err
    res = result(r)
    assert res["ok"] is True
    assert res["check"] is False  # published, never queued in the box
    assert res["pop"] == {"msg_valid": False, "msg_from": -1}
    got = [json.loads(l) for l in out.splitlines()]
    assert len(got) == 2
    assert got[1]["seq"] == got[0]["seq"] + 1


@contextlib.contextmanager
def started(script):
    """The program on script (boot.js in a folder of its own), running while
    the block runs; yields the process and the folder. Killed if still there."""
    folder = tempfile.mkdtemp(prefix="tavex-")
    try:
        with open(os.path.join(folder, "boot.js"), "w") as f:
            f.write(textwrap.dedent(script))
        proc = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            yield proc, folder
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def subscribed(broker, topic, *options):
    """A QoS 1 subscriber of the topic (mosquitto_sub, with options), from
    the moment a probe has reached it; yields the set of payloads it got."""
    got = set()
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-q", "1"]
                           + list(options), stdout=subprocess.PIPE, text=True)
    threading.Thread(target=lambda: [got.add(line.strip()) for line in sub.stdout], daemon=True).start()
    try:
        def probe():
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-q", "1",
                            "-m", "probe"], timeout=10, capture_output=True)
            return "probe" in got
        assert wait_until(probe, 20)
        yield got
    finally:
        sub.kill()
        sub.wait(timeout=10)


def test_read_box_receives_what_the_broker_delivers(broker):
    with started("""
            var ok = MBoxCreate("r", {host: "127.0.0.1", port: %d, topic: "tavex/r", mode: "read"});
            print("ready " + ok);
            var m = MBoxPopWait("r", 15000);
            var refused = MBoxPost("r", "local");
            print(JSON.stringify({m: m, refused: refused}));
        """ % broker.port) as (proc, _):
        deadline = time.time() + 20
        while proc.poll() is None and time.time() < deadline:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "tavex/r",
                            "-m", "from outside"], timeout=10, capture_output=True)
            time.sleep(0.2)
        out, err = proc.communicate(timeout=10)
    assert "(boot:0)> ready true" in out
    res = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> {")][0][len("(boot:0)> "):])
    assert res["m"] == {"msg_valid": True, "msg_from": 0, "msg_payload": "from outside"}
    assert res["refused"] is False
    assert "MBox[r] : Posting a message on MQTT read only Box, message ignored.\n" in err


def test_mode_rules_and_a_write_box_without_topic(broker):
    r = run_script("""
        var p = %d;
        var res = {
            nomode: MBoxCreate("nomode", {host: "127.0.0.1", port: p, topic: "t"}),
            other: MBoxCreate("other", {host: "127.0.0.1", port: p, topic: "t", mode: "sideways"}),
            notopic: MBoxCreate("notopic", {host: "127.0.0.1", port: p, mode: "write"})
        };
        res.postNomode = MBoxPost("nomode", "x");
        res.postOther = MBoxPost("other", "x");
        res.notopicBox = MBoxExists("notopic");
        res.postNotopic = MBoxPost("notopic", "x");
        res.retain = MBoxCreate("retain", {host: "127.0.0.1", port: p, topic: "t", mode: "write", retain: true});
        res.retainBox = MBoxExists("retain");
        print(JSON.stringify(res));
    """ % broker.port)
    assert r.rc == 0, r.err
    # A write box without a topic is bridged and refuses each post; one the
    # bridge could not serve as asked (retain) is not made.
    assert result(r) == {"nomode": True, "other": True, "notopic": True, "notopicBox": True,
                         "retain": False, "retainBox": False, "postNomode": False, "postOther": False,
                         "postNotopic": False}
    warning = ("Warning : MBoxCreate() your MQTT configuration does not specify if you read or write to "
               "this MQTT topic.\n \t parameter 'mode' is not specified, default is READ ONLY\n")
    assert r.err.count(warning) == 1
    assert "MBox[notopic] : Posting a message on MQTT but TOPIC not defined\n" in r.err
    assert "MBoxCreate() : mailbox [retain] not made: the MQTT bridge does not retain messages ('retain' true)\n" \
        in r.err
    assert "MBox[other] : Posting a message on MQTT read only Box" in r.err


def test_broker_down_is_reported_and_leaves_a_local_box():
    port = free_port()
    r = run_script("""
        var ok = MBoxCreate("q", {host: "127.0.0.1", port: %d, topic: "t", mode: "write"});
        var posted = MBoxPost("q", "kept locally");
        var noHost = MBoxCreate("nohost", {port: %d, topic: "t", mode: "write"});
        print(JSON.stringify({ok: ok, exists: MBoxExists("q"), posted: posted, pop: MBoxPop("q"),
                              noHost: noHost, noHostBox: MBoxExists("nohost")}));
    """ % (port, port))
    assert r.rc == 0, r.err
    res = result(r)
    assert res["ok"] is False and res["noHost"] is False and res["noHostBox"] is True
    assert "ERROR : Could not connect to MQTT on (no host):%d, check parameters.\n" % port in r.err
    assert res["exists"] is True and res["posted"] is True
    assert res["pop"]["msg_payload"] == "kept locally"
    assert "ERROR : Could not connect to MQTT on 127.0.0.1:%d, check parameters.\n" % port in r.err


def test_broker_login_accepted_refused_and_never_printed(login_broker):
    r = run_script("""
        var base = {host: "127.0.0.1", port: %d, topic: "t", mode: "write"};
        function opts(extra) { var o = JSON.parse(JSON.stringify(base)); for (var k in extra) o[k] = extra[k]; return o; }
        print(JSON.stringify({
            good: MBoxCreate("good", opts({login: "tavex", pass: "%s"})),
            badpass: MBoxCreate("badpass", opts({login: "tavex", pass: "wrong-%s"})),
            anonymous: MBoxCreate("anonymous", opts({})),
            sent: MBoxPost("good", "hi")
        }));
    """ % (login_broker.port, SECRET, SECRET), timeout=60)
    assert r.rc == 0, r.err
    assert result(r) == {"good": True, "badpass": False, "anonymous": False, "sent": True}
    # Reached, but refused: said as a refused login, not as a broker out of reach.
    assert r.err.count("ERROR : MQTT on 127.0.0.1:%d : the broker refused the login, check parameters.\n"
                       % login_broker.port) == 1, r.err
    assert r.err.count("ERROR : MQTT on 127.0.0.1:%d : the broker wants a login (login, pass), check parameters.\n"
                       % login_broker.port) == 1, r.err
    assert "Could not connect" not in r.err
    # the script's own source is the only place the password may appear
    assert SECRET not in r.err
    assert SECRET not in r.out


def test_default_login_comes_from_the_configuration_file(login_broker):
    # The settings file sits next to the executable: run a copy in a folder of its own.
    folder = tempfile.mkdtemp(prefix="tavex-conf-")
    try:
        exe = os.path.join(folder, "tavex")
        shutil.copy(TAVEX, exe)
        script = """
            print(JSON.stringify({ok: MBoxCreate("d", {host: "127.0.0.1", port: %d, topic: "t",
                                                      mode: "write", login: true, pass: 1})}));
        """ % login_broker.port

        def run():
            with open(os.path.join(folder, "boot.js"), "w") as f:
                f.write(textwrap.dedent(script))
            p = subprocess.run([exe, "-f", "boot.js"], cwd=folder, capture_output=True, text=True, timeout=60)
            return p

        # Without the settings there is no built-in login: the broker refuses.
        p = run()
        assert '{"ok":false}' in p.stdout, p.stdout + p.stderr
        os.makedirs(os.path.join(folder, "conf"))
        with open(os.path.join(folder, "conf", "tavex.conf"), "w") as f:
            f.write("[MQTT]\nLogin = tavex\npass = %s\n" % SECRET)
        p = run()
        assert '{"ok":true}' in p.stdout, p.stdout + p.stderr
        assert SECRET not in p.stdout + p.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_a_task_that_ends_takes_its_bridged_boxes_along(broker):
    child = """
        MBoxCreate("cw", {host: "127.0.0.1", port: %d, topic: "t", mode: "write"});
        MBoxCreate("cr", {host: "127.0.0.1", port: %d, topic: "t", mode: "read"});
        for (var i = 0; i < 5; i++) MBoxPost("cw", "m" + i);
    """ % (broker.port, broker.port)
    r = run_script("""
        var tid = createTask("child.js");
        waitTask(tid);
        while (MBoxExists("cw") || MBoxExists("cr")) sleep(10);
        print(JSON.stringify({gone: true}));
    """, files={"child.js": child}, timeout=30)
    assert r.rc == 0, r.err
    assert result(r) == {"gone": True}


def test_payload_bytes_arrive_as_valid_text(broker):
    # 0x80 first would make a symbol, 0xFF 0xFF a hidden key; NUL stays.
    sent = [b"\x80abc", b"\xff\xffIQData_ref", b"a\x00b", b"caf\xc3\xa9"]
    expected = sorted(["string:%uFFFDabc", "string:%uFFFD%uFFFDIQData_ref", "string:a%00b", "string:caf%E9"])
    folder = tempfile.mkdtemp(prefix="tavex-")
    try:
        with open(os.path.join(folder, "boot.js"), "w") as f:
            f.write(textwrap.dedent("""
                var ok = MBoxCreate("r", {host: "127.0.0.1", port: %d, topic: "tavex/bytes", mode: "read"});
                print("ready " + ok);
                var seen = {}, n = 0, end = timestamp() + 15000;
                while (n < %d && timestamp() < end) {
                    var m = MBoxPopWait("r", 200);
                    if (!m.msg_valid) continue;
                    var p = m.msg_payload;
                    var key = typeof p + ":" + (typeof p === "string" ? escape(p) : "");
                    if (!seen[key]) { seen[key] = true; n++; }
                }
                print(JSON.stringify(Object.keys(seen).sort()));
            """ % (broker.port, len(sent))))
        proc = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 20
            while proc.poll() is None and time.time() < deadline:
                for payload in sent:
                    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                                    "tavex/bytes", "-s"], input=payload, timeout=10, capture_output=True)
                time.sleep(0.2)
            out, err = proc.communicate(timeout=10)
        finally:
            proc.kill()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert "(boot:0)> ready true" in out, out + err
    got = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> [")][0][len("(boot:0)> "):])
    assert got == expected


def test_refused_topics_qos_and_empty_posts_are_reported(broker):
    r = run_script("""
        var p = %d;
        function attempt(f) { try { return f(); } catch (e) { return "threw " + e; } }
        var res = {
            nulTopic: attempt(function () {
                return MBoxCreate("nul", {host: "127.0.0.1", port: p, topic: "a\\u0000b", mode: "write"}); }),
            nulBox: MBoxExists("nul"),
            qos3: MBoxCreate("q3", {host: "127.0.0.1", port: p, topic: "t", qos: 3, mode: "read"}),
            qosHalf: MBoxCreate("qh", {host: "127.0.0.1", port: p, topic: "t", qos: 0.5, mode: "read"}),
            badSub: MBoxCreate("sub", {host: "127.0.0.1", port: p, topic: "a/#/b", mode: "read"}),
            wild: MBoxCreate("wild", {host: "127.0.0.1", port: p, topic: "a/+", mode: "write"}),
            good: MBoxCreate("good", {host: "127.0.0.1", port: p, topic: "t", qos: 2, mode: "write"})
        };
        res.wildPost = MBoxPost("wild", "x");
        res.emptyPost = MBoxPost("good", "");
        res.goodPost = MBoxPost("good", "x");
        print(JSON.stringify(res));
    """ % broker.port)
    assert r.rc == 0, r.err
    assert result(r) == {
        "nulTopic": "threw  MBoxCreate() : MQTT option 'topic' holds a NUL character", "nulBox": False,
        "qos3": False, "qosHalf": False, "badSub": False, "wild": True, "good": True,
        "wildPost": False, "emptyPost": False, "goodPost": True,
    }
    assert "ERROR : MBox[q3] : MQTT qos must be 0, 1 or 2, not bridged.\n" in r.err
    assert "ERROR : MBox[qh] : MQTT qos must be 0, 1 or 2, not bridged.\n" in r.err
    assert "ERROR : MBox[sub] : MQTT topic cannot be subscribed to, not bridged.\n" in r.err
    assert "MBox[wild] : Posting a message on MQTT but the TOPIC cannot be published to\n" in r.err
    assert "MBox[good] : Posting an empty message on MQTT, nothing published\n" in r.err


def test_a_lost_and_regained_broker_is_said_once_each(broker):
    # The broker goes away for a while (the bridge retries several times
    # meanwhile) and comes back on the same port.
    with started("""
            var ok = MBoxCreate("r", {host: "127.0.0.1", port: %d, topic: "tavex/back", mode: "read"});
            IO.fwrite("bound", ok ? "yes" : "no");
            var m = MBoxPopWait("r", 60000);
            print("got " + m.msg_payload);
        """ % broker.port) as (proc, folder):
        bound = os.path.join(folder, "bound")
        assert wait_until(lambda: os.path.exists(bound) and os.path.getsize(bound) > 0, 20)
        assert open(bound).read() == "yes"
        broker.halt()
        time.sleep(2.0)
        broker.resume()

        def delivered():
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "tavex/back",
                            "-m", "again"], timeout=10, capture_output=True)
            return proc.poll() is not None
        assert wait_until(delivered, 30)
        out, err = proc.communicate(timeout=30)
    assert "(boot:0)> got again" in out, out + err
    lost = "MBox[r] : MQTT broker 127.0.0.1:%d lost, reconnecting.\n" % broker.port
    back = "MBox[r] : MQTT broker 127.0.0.1:%d reached again.\n" % broker.port
    assert err.count(lost) == 1 and err.count(back) == 1, err
    assert err.index(lost) < err.index(back)


def test_a_broker_that_accepts_and_then_breaks_every_connection_is_said_with_counted_repeats():
    """CONNACK, then a packet of a reserved type: the client drops the
    connection and reconnects, several times a second."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.5)
    port = listener.getsockname()[1]
    accepted = []
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    conn.recv(4096)  # CONNECT
                    conn.sendall(b"\x20\x02\x00\x00" + b"\x00\x00")  # CONNACK, then a reserved type
                    accepted.append(1)
                    conn.recv(4096)
                except OSError:
                    pass
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        r = run_script("""
            print("bound " + MBoxCreate("r", {host: "127.0.0.1", port: %d, topic: "t", mode: "read"}));
            sleep(12000);
        """ % port, timeout=time_bound_ms(60000) / 1000)
    finally:
        done.set()
        t.join(10)
        listener.close()
    assert r.rc == 0, r.err
    assert "(boot:0)> bound true" in r.out, r.out + r.err
    assert len(accepted) >= 10, (len(accepted), r.err)
    lost = re.findall(r"MBox\[r\] : MQTT broker 127\.0\.0\.1:%d lost, reconnecting\.(?: \[(\d+) more like this "
                      r"since [0-9:]+\])?\n" % port, r.err)
    back = re.findall(r"MBox\[r\] : MQTT broker 127\.0\.0\.1:%d reached again\.(?: \[(\d+) more like this "
                      r"since [0-9:]+\])?\n" % port, r.err)
    # The first of each at once, then one a window with the count.
    assert 1 <= len(lost) <= 3 and len(back) <= 3, r.err
    said = sum(1 + int(n or 0) for n in lost)
    assert said >= len(accepted) // 2, (said, len(accepted), r.err)


def test_a_broker_outage_loses_and_reports_nothing():
    """QoS 1 posts made while the broker is down wait and go out after the
    reconnection; "Error sending Mqtt message." is only for a lost message."""
    broker = Broker(persist=True)
    folder = tempfile.mkdtemp(prefix="tavex-")
    count = 200
    proc = None
    try:
        # A lasting session, on the broker's disk before the crash: what
        # arrives while this client reconnects after the outage is kept for it.
        with subscribed(broker, "tavex/out", "-c", "-i", "tavex-outage-%d" % broker.port) as got:
            assert broker.saved()
            got.clear()
            with open(os.path.join(folder, "boot.js"), "w") as f:
                f.write(textwrap.dedent("""
                    var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "tavex/out", mode: "write"});
                    print("ready " + ok);
                    for (var i = 0; i < %d; i++) {
                        MBoxPost("w", "m" + i);
                        sleep(i == 9 ? 1500 : 25);  // idle, every post confirmed, when the broker goes
                    }
                    print("posted");
                    while (true) sleep(100);
                """ % (broker.port, count)))
            proc = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=folder, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            assert wait_until(lambda: len(got) >= 10, 20), got
            broker.halt(crash=True)
            time.sleep(2.0)
            broker.resume()
            arrived = wait_until(lambda: len(got) >= count, 90)
    finally:
        if proc:
            proc.terminate()
            out, err = proc.communicate(timeout=30)
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    assert "(boot:0)> ready true" in out, out + err
    missing = sorted(set("m%d" % i for i in range(count)) - got, key=lambda m: int(m[1:]))
    assert arrived and not missing, "missing %s\n%s" % (missing, err)
    assert got == set("m%d" % i for i in range(count))
    assert "Error sending Mqtt message." not in err, err


def test_posts_while_the_broker_is_gone_are_refused_and_counted(broker):
    # The broker stops under a bound write box. Posts that the bridge took
    # before it noticed are counted when the box closes; once it knows, every
    # post answers false. Nothing is lost unsaid, and nothing is said per
    # message.
    with started("""
            var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "t/gone", mode: "write"});
            IO.fwrite("bound", ok ? "yes" : "no");
            while (IO.getfsize("stopped") == 0) sleep(10);
            var taken = 0;
            for (var t = 0; t < 1500 && MBoxPost("w", "before " + t); t++) { taken++; sleep(10); }
            var after = [];
            for (var i = 0; i < 100; i++) after.push(MBoxPost("w", "after " + i));
            print(JSON.stringify({taken: taken, after: after}));
        """ % broker.port) as (proc, folder):
        bound = os.path.join(folder, "bound")
        assert wait_until(lambda: os.path.exists(bound) and os.path.getsize(bound) > 0, 20)
        assert open(bound).read() == "yes"
        broker.proc.terminate()
        broker.proc.wait(timeout=10)
        open(os.path.join(folder, "stopped"), "w").write("1")
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    res = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> {")][-1][len("(boot:0)> "):])
    assert res["after"] == [False] * 100
    assert res["taken"] < 1500
    assert err.count("MQTT broker not connected") == 1, err
    assert err.count("Error sending Mqtt message.") <= 1, err
    lost = re.search(r"MBox\[w\] : closed with (\d+) MQTT message\(s\) not published"
                     r"( and one not confirmed by the broker)?, (\d+) more post\(s\) refused \(answered false\) while "
                     r"the broker was away\.\n", err)
    assert lost, err
    assert int(lost.group(3)) == 101
    assert int(lost.group(1)) + (1 if lost.group(2) else 0) == res["taken"], err


def test_broker_messages_above_the_limit_never_enter_the_box(broker, tmp_path):
    # 25 publishes of 20 MB into a box of 20 that nobody reads, then one a
    # byte above the 1 MiB limit: each is refused before it is queued, with
    # one line for the lot (the rest counted), and the program's memory stays
    # near where it was. A message at the limit still arrives whole, and the
    # reading task runs on.
    limit = 1024 * 1024
    with started("""
            var ok = MBoxCreate("r", {host: "127.0.0.1", port: %d, topic: "big", mode: "read"});
            IO.fwrite("bound", ok ? "yes" : "no");
            var m;
            do { m = MBoxPopWait("r", 20000); } while (m.msg_valid && m.msg_payload != "probe");
            IO.fwrite("subscribed", "1");
            while (IO.getfsize("go") == 0) sleep(10);
            var got = [];
            for (;;) {
                // Refused messages never wake the box, and a sanitizer build
                // on a loaded machine takes a second or more for each.
                m = MBoxPopWait("r", 120000);
                if (!m.msg_valid || m.msg_payload == "end") break;
                var p = m.msg_payload;
                if (p != "probe") got.push(p.length + ":" + p.charAt(0) + p.charAt(p.length - 1));
            }
            print(JSON.stringify(got));
            IO.fwrite("printed", "1");
            while (IO.getfsize("bye") == 0) sleep(10);
        """ % broker.port) as (proc, folder):
        def publish(*args, qos="1", timeout=60):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "big", "-q", qos]
                           + list(args), check=True, timeout=timeout, capture_output=True)

        def exists(name):
            path = os.path.join(folder, name)
            return os.path.exists(path) and os.path.getsize(path) > 0

        assert wait_until(lambda: exists("bound"), 20)
        assert open(os.path.join(folder, "bound")).read() == "yes"
        # The subscription takes effect some time after the connection.
        deadline = time.monotonic() + 20
        while not exists("subscribed") and time.monotonic() < deadline:
            publish("-m", "probe")
            time.sleep(0.1)
        assert exists("subscribed")
        start_kib = vm_kib(proc.pid)

        big = tmp_path / "big"
        big.write_bytes(b"x" * (20 * 1000 * 1000))
        flood_start = time.monotonic()
        # QoS 0: the publishing client alone would take 20 s for them with QoS 1.
        # 500 MB pass the broker and the program: minutes on a loaded machine.
        publish("-f", str(big), "--repeat", "25", qos="0", timeout=300)
        above = tmp_path / "above"
        above.write_bytes(b"y" * (limit + 1))
        publish("-f", str(above))
        at = tmp_path / "at"
        at.write_bytes(b"a" * (limit - 1) + b"z")
        publish("-f", str(at))
        publish("-m", "end")
        open(os.path.join(folder, "go"), "w").write("1")
        assert wait_until(lambda: exists("printed") or proc.poll() is not None, 150)
        peak_kib = vm_kib(proc.pid, "VmHWM")
        open(os.path.join(folder, "bye"), "w").write("1")
        out, err = proc.communicate(timeout=30)
        flood_s = time.monotonic() - flood_start
    assert proc.returncode == 0, err
    got = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> [")][-1][len("(boot:0)> "):])
    assert got == ["%d:az" % limit]
    # One 20 MB message at a time passes through the client library; the
    # box never holds one (25 of them held 477 MB).
    assert peak_kib - start_kib < memory_bound_mib(100) * 1024, (start_kib, peak_kib)
    lines = re.findall(r"MBox\[r\] : MQTT message of (\d+) bytes refused, larger than mqtt/max_message_kib "
                       r"\(1024 KiB\)\.(?: \[(\d+) more like this since [0-9:]+\])?\n", err)
    # One line, then at most one per 10 s while they go on (a loaded
    # machine delivers the flood slowly), and the count at the end.
    assert 1 <= len(lines) <= 3 + int(flood_s / 10), err
    # Every refusal is said or counted; the last line may repeat itself to
    # give the count held back when the box closes.
    assert len(lines) + sum(int(more or 0) for _, more in lines) in (26, 27), err
    assert "RangeError" not in out + err


def test_a_broker_that_stops_reading_bounds_the_posts_and_says_so_once(broker):
    # The broker keeps the connection but reads nothing (stopped with
    # SIGSTOP): a QoS 1 post waits no longer than for a broker that is gone,
    # and then every post answers false at once, with one line; not a wait
    # until the keep-alive gives the link up, minutes later.
    with started("""
            var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "t/stall", mode: "write", qos: 1});
            IO.fwrite("bound", ok ? "yes" : "no");
            while (IO.getfsize("stopped") == 0) sleep(10);
            var posts = [];
            for (var i = 0; i < 100; i++) posts.push(MBoxPost("w", "m" + i + " " + new Array(2000).join("x")));
            print(JSON.stringify({taken: posts.filter(function(p) { return p; }).length,
                                  refused: posts.filter(function(p) { return !p; }).length}));
            IO.fwrite("posted", "1");
            while (IO.getfsize("resumed") == 0) sleep(10);
        """ % broker.port) as (proc, folder):
        bound = os.path.join(folder, "bound")
        assert wait_until(lambda: os.path.exists(bound) and os.path.getsize(bound) > 0, 20)
        assert open(bound).read() == "yes"
        broker.proc.send_signal(19)  # SIGSTOP
        try:
            open(os.path.join(folder, "stopped"), "w").write("1")
            # Well inside the keep-alive (60 s; the link is given up after 90).
            posted = os.path.join(folder, "posted")
            done = wait_until(lambda: os.path.exists(posted) and os.path.getsize(posted) > 0, 45)
        finally:
            broker.proc.send_signal(18)  # SIGCONT
        open(os.path.join(folder, "resumed"), "w").write("1")
        out, err = proc.communicate(timeout=60)
    assert done, err
    assert proc.returncode == 0, err
    res = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> {")][-1][len("(boot:0)> "):])
    assert res["refused"] > 0 and res["taken"] + res["refused"] == 100, res
    assert err.count("stopped reading: no confirmation for 5 s") == 1, err


def posted_while_stopped(broker, folder, seconds):
    """Once the script wrote "bound" (with "yes"), stops the broker
    (SIGSTOP), writes "stopped" and waits for the script's "posted"; the
    broker reads again whatever came. Whether "posted" came in time."""
    def written(name):
        path = os.path.join(folder, name)
        return os.path.exists(path) and os.path.getsize(path) > 0
    assert wait_until(lambda: written("bound"), 20)
    assert open(os.path.join(folder, "bound")).read() == "yes"
    broker.proc.send_signal(19)  # SIGSTOP
    try:
        open(os.path.join(folder, "stopped"), "w").write("1")
        return wait_until(lambda: written("posted"), seconds)
    finally:
        broker.proc.send_signal(18)  # SIGCONT


def test_a_stalled_broker_is_noticed_five_seconds_after_the_first_unconfirmed_post(broker):
    # Posts every 500 ms to a broker stopped with SIGSTOP: the queue (20)
    # never fills, yet 5 s after the first post went unconfirmed the stall
    # is said and every later post answers false. Once the broker reads
    # again, what was taken is delivered and one line counts the refusals
    # as what they were.
    lines = []
    with subscribed(broker, "t/slow") as got:
        with started("""
                var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "t/slow", mode: "write", qos: 1});
                IO.fwrite("bound", ok ? "yes" : "no");
                while (IO.getfsize("stopped") == 0) sleep(10);
                var posts = [];
                for (var i = 0; i < 18; i++) {
                    var t = Date.now();
                    posts.push([t, MBoxPost("w", "s" + i)]);
                    sleep(500);
                }
                print(JSON.stringify(posts));
                IO.fwrite("posted", JSON.stringify(posts));
                while (IO.getfsize("done") == 0) sleep(10);
            """ % broker.port) as (proc, folder):
            threading.Thread(target=lambda: [lines.append((time.time(), l)) for l in proc.stderr],
                             daemon=True).start()

            assert posted_while_stopped(broker, folder, 45)
            with open(os.path.join(folder, "posted")) as f:
                posts = json.loads(f.read())
            taken = ["s%d" % i for i, (_, ok) in enumerate(posts) if ok]
            # The script ends once the subscriber heard every post the box
            # took (the refusals' count, said as the broker confirms again,
            # comes while the queue still drains) and the count was said
            # (checked below).
            heard = wait_until(lambda: set(taken) <= got, 30)
            wait_until(lambda: [l for _, l in lines if "MQTT message(s) not published" in l], 30)
            open(os.path.join(folder, "done"), "w").write("1")
            proc.wait(timeout=30)
            out = proc.stdout.read()
        assert heard, (taken, got, lines)
        assert json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> [")][-1][len("(boot:0)> "):]) == posts
    answers = [ok for _, ok in posts]
    first_refused = answers.index(False) if False in answers else None
    assert first_refused is not None, posts  # before: true until the queue was full, 11 s on
    assert answers == [True] * first_refused + [False] * (len(answers) - first_refused), answers
    t0 = posts[0][0] / 1000.0
    slack = time_bound_ms(1000) / 1000.0
    refused_after = posts[first_refused][0] / 1000.0 - t0
    assert 4.9 <= refused_after <= 5.5 + slack, refused_after
    stall = [t for t, l in lines if "stopped reading: no confirmation for 5 s" in l]
    assert len(stall) == 1, lines
    print("FIGURE stall said %.2f s after the first post, first refused post at %.2f s, %d taken, %d refused"
          % (stall[0] - t0, refused_after, len(taken), len(answers) - len(taken)))
    assert 4.9 <= stall[0] - t0 <= 5.0 + slack, stall[0] - t0
    refused = len(answers) - first_refused
    err = "".join(l for _, l in lines)
    assert err.index("confirms messages again") < err.index("MQTT message(s) not published"), err
    assert ("MBox[w] : %d MQTT message(s) not published: %d post(s) refused (answered false) while the broker was "
            "stalled.\n" % (refused, refused)) in err, err


def test_a_full_publish_queue_is_told_by_mboxisfull_before_a_post_waits(broker):
    """A broker stopped with SIGSTOP: the box's publish queue (its capacity,
    20) fills, MBoxIsFull says so at once, and a script that asks it
    before each post never waits; a post into the full queue waits at most
    the reference's 5 s."""
    with started("""
            var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "t/full", mode: "write", qos: 1});
            IO.fwrite("bound", ok ? "yes" : "no");
            while (IO.getfsize("stopped") == 0) sleep(10);
            var before = MBoxIsFull("w"), posted = 0, skipped = 0, longest = 0;
            for (var i = 0; i < 40; i++) {
                var t = Date.now();
                if (MBoxIsFull("w")) skipped++;
                else if (MBoxPost("w", "m" + i)) posted++;
                longest = Math.max(longest, Date.now() - t);
                sleep(20);
            }
            var t1 = Date.now(), waited = MBoxPost("w", "late");
            print(JSON.stringify({before: before, posted: posted, skipped: skipped, longest: longest,
                                  full: MBoxIsFull("w"), late: Date.now() - t1}));
            IO.fwrite("posted", "1");
        """ % broker.port) as (proc, folder):
        assert posted_while_stopped(broker, folder, 60)
        out, err = proc.communicate(timeout=60)
    res = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> {")][-1][len("(boot:0)> "):])
    assert res["before"] is False
    # Twenty queued, one with the client, one with the publisher waiting for it.
    assert 20 <= res["posted"] <= 22 and res["skipped"] == 40 - res["posted"], res
    assert res["longest"] < time_bound_ms(500), res
    assert res["late"] <= 5000 + time_bound_ms(1000), res


@pytest.mark.parametrize("qos", [1, 2])
def test_a_script_that_waits_for_its_messages_to_go_out_loses_none(broker, qos):
    """Two posts while the broker reads nothing (SIGSTOP, 2 s): the first
    goes to the client unconfirmed, the publisher holds the second waiting
    for that confirmation. MBoxSendingMessages stays true meanwhile, and a
    script that waits until it is false and then ends loses neither: both
    reach a subscriber, and the close says nothing was lost. Before, the
    answer turned false with the publish queue empty, and the end dropped
    the message the publisher held."""
    count = 2
    with subscribed(broker, "t/drain") as got:
        with started("""
                var ok = MBoxCreate("w", {host: "127.0.0.1", port: %d, topic: "t/drain", mode: "write", qos: %d});
                IO.fwrite("bound", ok ? "yes" : "no");
                while (IO.getfsize("stopped") == 0) sleep(10);
                for (var i = 0; i < %d; i++) MBoxPost("w", "d" + i);
                IO.fwrite("posted", "1");
                sleep(200);
                var sending = MBoxSendingMessages("w");
                while (MBoxSendingMessages("w")) sleep(5);
                print(JSON.stringify({sending: sending}));
            """ % (broker.port, qos, count)) as (proc, folder):
            def written(name):
                path = os.path.join(folder, name)
                return os.path.exists(path) and os.path.getsize(path) > 0
            assert wait_until(lambda: written("bound"), 20)
            assert open(os.path.join(folder, "bound")).read() == "yes"
            broker.proc.send_signal(19)  # SIGSTOP
            try:
                open(os.path.join(folder, "stopped"), "w").write("1")
                assert wait_until(lambda: written("posted"), 20)
                time.sleep(2.0)
            finally:
                broker.proc.send_signal(18)  # SIGCONT
            out, err = proc.communicate(timeout=60)
        want = set("d%d" % i for i in range(count))
        arrived = wait_until(lambda: want <= got, 20)
    assert proc.returncode == 0, err
    res = json.loads([l for l in out.splitlines() if l.startswith("(boot:0)> {")][-1][len("(boot:0)> "):])
    assert res["sending"] is True, res
    assert arrived, (sorted(want - got), err)
    assert "not published" not in err and "not confirmed" not in err, err
