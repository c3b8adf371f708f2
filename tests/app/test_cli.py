"""The program's command line, run modes and the life of the boot task."""
import errno
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from tavexrun import TAVEX, free_port, run_cmd, run_script, stop, wait_until, write_file

DASHES = "-" * 81


def test_hello_prints_banner_panel_output_and_end():
    r = run_script('print("hello", 1, 2.5, true, null, [1,2]);')
    assert r.rc == 0
    out = r.out
    assert out.startswith(DASHES + "\n TAVEX Version v1.0 - Build : 20240402\n" + DASHES + "\n")
    assert "[INFO] Disk free space : " in out
    assert "[INFO] Registering Brimlet Rack LCD Panel simulator\n[INFO] VM starting...\n\n" in out
    assert "[INFO] Booting with file : [boot.js]\n\n" in out
    assert "(boot:0)> hello12.500000TRUEobject[] [1,2]\n" in out
    assert out.endswith("\nNo running task, ending.\n\n")


def test_help_prints_usage_before_anything_else():
    with tempfile.TemporaryDirectory() as d:
        r = run_cmd(["-h"], d)
    assert r.rc == 0
    assert "JavaScript SDR/Sat/DSP and more" in r.out
    for opt in ["--file", "--args", "--workdir", "--verbose", "--timing", "--web", "--port", "--control",
                "--gps", "--baudrate", "--service", "--help"]:
        assert opt in r.out
    assert "Registering Brimlet" not in r.out
    # -d's defaults as the program has them: it stays where it was started,
    # and the remote control keeps its scripts in /opt/kestro/scripts.
    workdir = re.sub(r"\s+", " ", r.out[r.out.index("--workdir"):r.out.index("--verbose")])
    assert "default: the current one" in workdir and "default: /opt/kestro/scripts" in workdir, workdir
    assert "program location" not in r.out
    # -w's server listens once a script publishes; -p is -w's alone.
    usage = re.sub(r"\s+", " ", r.out)
    assert "listens once a script publishes" in usage and "at boot" not in usage
    assert "ignored without -w" in usage
    # -b's own text, which was true; the rates it takes are the manual's.
    baud = [line for line in r.out.splitlines() if "--baudrate" in line]
    assert len(baud) == 1 and re.search(r"--baudrate arg\s+GPS Baudrate \(default: 9600\)\s*$", baud[0]), baud


def test_unknown_option_is_an_error():
    with tempfile.TemporaryDirectory() as d:
        r = run_cmd(["--no-such-option"], d)
    assert r.rc != 0
    assert "no-such-option" in r.err


@pytest.mark.parametrize("args,expected", [
    ("a;;b", ["3", "a", "", "b"]),
    ("a;", ["1", "a"]),
    ("a", ["1", "a"]),
    (";", ["1", ""]),
])
def test_args_split_on_semicolons(args, expected):
    r = run_script('print(argc()); for (var i = 0; i < argc(); i++) print(argv(i));', args=args)
    assert r.lines() == expected


def test_missing_boot_file_in_each_mode():
    with tempfile.TemporaryDirectory() as d:
        plain = run_cmd(["-f", "nothere.js"], d)
        assert plain.rc == 1
        assert "\33[43m[ERROR]\33[0m Cannot start, [nothere.js] not valid.\n" in plain.err
        assert "\33[43m[ERROR]\33[0m opening file [nothere.js]" in plain.err

        web = run_cmd(["-w", "-p", str(free_port()), "-f", "nothere.js"], d)
        assert web.rc == 1
        assert "\33[43m[ERROR]\33[0m could not find file nothere.js\n" in web.out

        default = run_cmd([], d)  # no -f: boot.js in the working directory
        assert "[INFO] Booting with file : [boot.js]" in default.out
        assert "Cannot start, [boot.js] not valid." in default.err
        assert default.rc == 1

        empty = run_cmd(["-f", ""], d)
        assert "[INFO] Booting with file : [boot.js]" in empty.out


@pytest.mark.parametrize("publishes", [False, True], ids=["no-publication", "publication"])
def test_web_mode_says_the_server_runs_once_it_listens(publishes):
    """The server starts with the first publication: only then does the
    program say that it runs, and then it answers."""
    port = free_port()
    script = 'print("w");'
    if publishes:
        script += ('var w = new WebServer(); w.addWS("/ws", "t");'
                   'print("answers " + new TcpSocket("probe").open("127.0.0.1", %d));' % port)
    r = run_script(script, options=["-w", "-p", str(port)])
    assert r.rc == 0, r.err
    # The root is said with the server's start: the one it serves.
    assert ("[INFO] WebServer root in : /opt/kestro/web\n" in r.out) == publishes
    assert ", ok boot.js loaded.\n[INFO] Running [boot.js]...\n" in r.out
    assert "No running task" not in r.out
    running = "[INFO] Running WebServer on port %d\n" % port
    if publishes:
        listening = "[INFO] Web server is now running, listening on TCP port %d.\n" % port
        assert r.out.index(listening) < r.out.index(running)
        assert r.lines()[-1] == "answers true"
    else:
        assert running not in r.out


@pytest.mark.parametrize("mode", [[], ["-s"], ["-w", "-p", "0"]])
def test_workdir_change_and_a_folder_that_cannot_be_entered(mode):
    """A -d folder that cannot be entered ends the program with one line and
    status 1, before any script runs: not the boot script of the folder it
    was started in (a daemon says so while its terminal is still there)."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "w/boot.js", 'print("in workdir");')
        write_file(d, "boot.js", 'print("the wrong one");')
        write_file(d, "file/x", "")
        if not mode:
            ok = run_cmd(["-d", "w"], d)
            assert "(boot:0)> in workdir" in ok.out and ok.rc == 0
        for folder, why in [("missing", "No such file or directory"), ("file/x", "Not a directory")]:
            bad = run_cmd(mode + ["-d", folder], d)
            assert bad.rc == 1, bad.err
            assert bad.err == "\33[43m[ERROR]\33[0m could not change to workdir [%s]: %s\n" % (folder, why)
            assert "the wrong one" not in bad.out and "Booting" not in bad.out and "Starting" not in bad.out


def test_root_script_errors_are_reported():
    r = run_script('throw new Error("x");')
    assert r.rc == 1
    assert "\nTask 0 [boot] unexpected end: Error: x" in r.err
    assert "boot.js" in r.err and "input.js" not in r.err
    assert r.out.endswith("\nNo running task, ending.\n\n")


@pytest.mark.parametrize("script,status,lines,reported", [
    ('print("before"); exit(); print("after");', 0, ["before"], None),
    ('function f() { exit(); } [1].forEach(f); print("after");', 0, [], None),
    ('try { exit(); } catch (e) { print(e); } print("after");', 0, ["exit requested from user", "after"], None),
    ('try { exit(); } catch (e) { print(e); } throw new Error("later");', 1, ["exit requested from user"],
     "Error: later"),
    ('throw "exit requested from user";', 1, [], "exit requested from user"),
], ids=["exit", "exit-in-a-callback", "exit-caught", "error-after-caught-exit", "thrown-text"])
def test_exit_is_a_deliberate_end(script, status, lines, reported):
    """exit() ends the boot with status 0 and no report; the same text
    thrown by the script, or an error after a caught exit(), is a failure."""
    r = run_script(script)
    assert r.rc == status, r.err
    assert r.lines() == lines
    if reported:
        assert "\nTask 0 [boot] unexpected end: %s" % reported in r.err
    else:
        assert "unexpected end" not in r.err
        assert r.out.endswith("\nNo running task, ending.\n\n")


@pytest.fixture
def silent_server():
    """A loopback port that accepts connections and never answers."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    yield "http://127.0.0.1:%d" % s.getsockname()[1]
    s.close()


def curl_text(code):
    """libcurl's own text for an error code (curl 8 words some of them
    otherwise than curl 7)."""
    import ctypes
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_easy_strerror.restype = ctypes.c_char_p
    return lib.curl_easy_strerror(code).decode()


CURLE_COULDNT_CONNECT = 7

BOOT_FAILURES = [
    ("missing file", ["-f", "nothere.js"], {}, "opening file [nothere.js]: No such file"),
    ("syntax error", ["-f", "sub/bad.js"], {"sub/bad.js": "var = ;"}, "SyntaxError"),
    ("uncaught throw", ["-f", "sub/throw.js"], {"sub/throw.js": "\n\nthrow new Error('at line 3');"},
     "Error: at line 3"),
    ("bad archive", ["-f", "bad.zip"], {"bad.zip": b"PK not an archive"}, "Error reading [bad.zip] : Unrecognized archive format"),
    ("directory", ["-f", "adir"], {"adir/x.js": "1;"}, "opening file [adir]: not a regular file"),
    ("fifo", ["-f", "fifo.js"], {}, "opening file [fifo.js]: not a regular file"),
    ("url time-out", ["-f", "{url}/boot.js"], {}, "unable to request data from [{url}/boot.js]\nTimeout"),
    ("url refused", ["-f", "{closed}/boot.js"], {}, "unable to request data from [{closed}/boot.js]\n{refused}"),
    ("receiver not opened", ["-f", "sub/rx.js"],
     {"sub/rx.js": 'var radio = Soapy.makeDevice({query: "driver=nothere"});\nradio.setRxSampleRate(1e6);'},
     "Error : Soapy device [query=driver=nothere] cannot be opened."),
]


@pytest.mark.parametrize("what,cmd,files,message", BOOT_FAILURES, ids=[c[0] for c in BOOT_FAILURES])
@pytest.mark.parametrize("mode", [[], ["-w"]], ids=["plain", "web"])
def test_failed_boot_ends_with_failure_status(what, cmd, files, message, mode, silent_server):
    with tempfile.TemporaryDirectory() as d:
        for name, data in files.items():
            write_file(d, name, data)
        if what == "fifo":
            os.mkfifo(os.path.join(d, "fifo.js"))
        if mode:
            mode = mode + ["-p", str(free_port())]
        closed = "http://127.0.0.1:%d" % free_port()
        cmd = [c.replace("{url}", silent_server).replace("{closed}", closed) for c in cmd]
        r = run_cmd(mode + cmd, d)
    assert r.rc == 1, r.err
    message = message.replace("{refused}", curl_text(CURLE_COULDNT_CONNECT))
    assert message.replace("{url}", silent_server).replace("{closed}", closed) in r.err + r.out
    if what in ("syntax error", "uncaught throw"):
        assert "sub/" in r.err and "input.js" not in r.err  # the script's own name


def test_trace_of_a_child_task_names_its_file():
    r = run_script('waitTask(createTask("lib/child.js"));',
                   files={"lib/child.js": "function f() { throw new Error('deep'); }\nf();"})
    assert r.rc == 0  # only the boot's end decides
    assert "Error: deep" in r.err
    assert "child.js:1" in r.err and "input.js" not in r.err


@pytest.mark.parametrize("address", ["0.0.0.0", "127.0.0.1"])
def test_busy_web_port_ends_before_the_boot(address):
    import socket
    with socket.socket() as held:
        held.bind((address, 0))
        held.listen(1)
        port = held.getsockname()[1]
        r = run_script('print("ran");', options=["-w", "-p", str(port)])
    assert r.rc == 1
    assert r.err.count("\n") == 1
    assert r.err == "\33[43m[ERROR]\33[0m web server cannot listen on TCP port %d: %s\n" % (
        port, os.strerror(errno.EADDRINUSE))
    assert "ran" not in r.out and "Loading boot" not in r.out


@pytest.mark.parametrize("port", ["65536", "70000", "2147483647"])
def test_port_outside_tcp_range_is_refused(port):
    r = run_script('print("ran");', options=["-w", "-p", port])
    assert r.rc == 1
    assert "port %s is not a TCP port (1 to 65535)" % port in r.err
    assert "ran" not in r.out


def test_timing_flag_prints_running_time():
    r = run_script('1;', options=["-t"])
    assert "\tTask boot [:0] was running for less than 1 ms.\n" in r.out or \
        "\tTask boot [:0] was running for " in r.out
    r = run_script('sleep(30);', options=["-t", "true"])
    line = [l for l in r.out.splitlines() if "was running for" in l][0]
    assert int(line.split("for ")[1].split(" ms")[0]) >= 30


def test_heap_cap_refuses_and_task_goes_on():
    r = run_script('''
        var ok = false;
        try { var b = new Uint8Array(40 * 1024 * 1024); print("allocated"); }
        catch (e) { print("caught " + e.name); }
        var small = new Uint8Array(1024 * 1024);
        print("small " + small.length);
    ''')
    assert "Sandbox maximum allocation size reached, " in r.err
    assert "requested in sandbox_" in r.err
    assert r.lines() == ["caught Error", "small 1048576"]  # the engine's out-of-memory error


def test_task_ids_and_children():
    r = run_script('''
        var a = createTask("child.js", "one", 3, 2.5, false, {}, null);
        waitTask(a);
        var bad = createTask("missing.js");
        var b = createTask("child.js");
        waitTask(b);
        print(a + " " + bad + " " + b + " " + isTaskRunning(a));
    ''', files={"child.js": 'print(getTID() + ":" + argc() + ":" + [argv(0),argv(1),argv(2),argv(3),argv(4)].join(","));'})
    assert "(task:1)> 1:5:one,3,2.500000,FALSE,object[]" in r.out
    # Nothing to load: no task was made, so no TID was used.
    assert "(task:2)> 2:0:,,,," in r.out
    assert r.lines() == ["1 -1 2 false"]
    assert "opening file [" in r.err


def test_create_task_without_arguments_throws():
    r = run_script('try { createTask(); } catch (e) { print(e); }')
    assert r.lines() == ["createTask() : wrong parameters"]


def test_sleep_waits_at_least_ten_ms():
    r = run_script('''
        var cases = [0, 5, -3, 25];
        for (var i = 0; i < cases.length; i++) {
            var t0 = timestamp(); sleep(cases[i]); var dt = timestamp() - t0;
            print(dt >= Math.max(cases[i], 10) ? "ok" : "short " + dt);
        }
    ''')
    assert r.lines() == ["ok"] * 4


def test_rename_and_running_time():
    r = run_script('''
        print(rename("worker"));
        print(rename(""));
        print(rename(3));
        print(getRunningTime() >= 0);
    ''')
    assert r.lines("(worker:0)> ") == ["TRUE", "TRUE", "FALSE", "TRUE"]


def test_set_cuda_device_always_throws():
    r = run_script('''
        try { setCudaDevice(0); } catch (e) { print("[" + e + "]"); }
        try { setCudaDevice(); } catch (e) { print("[" + e + "]"); }
    ''')
    assert r.lines() == ["[ setCudaDevice( 0 ) : GPU id not valid.]", "[ setCudaDevice() : check parameters.]"]


def run_web_with_config(conf, extra=(), boot="1;"):
    """Runs a copy of the program in web mode with conf as the tavex.conf
    beside it (bin/conf/); returns the finished process."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "bin/conf/tavex.conf", conf)
        write_file(d, "boot.js", boot)
        program = os.path.join(d, "bin", "tavex")
        shutil.copy(TAVEX, program)
        return subprocess.run([program, "-w", "-f", "boot.js"] + list(extra), cwd=d, capture_output=True, text=True,
                              timeout=30)


PUBLISH = 'new WebServer().addWS("/ws", "t");'


@pytest.mark.parametrize("extra", [[], ["-p", "0"], ["-p", "-4"]])
def test_web_mode_reads_config_beside_the_program(extra):
    port = free_port()
    r = run_web_with_config("[HTTP_Server]\nPORT = %d\nHome = /srv/pages/\n" % port, extra, boot=PUBLISH)
    assert "[INFO] Running WebServer on port %d\n" % port in r.stdout
    assert "[INFO] WebServer root in : /srv/pages/\n" in r.stdout


def test_web_mode_config_without_home_uses_scripts_root():
    r = run_web_with_config("[http_server]\nport = %d\n" % free_port(), boot=PUBLISH)
    assert "[INFO] WebServer root in : /scripts/\n" in r.stdout


def test_web_mode_config_without_a_port_number_uses_8080():
    """Seen without serving on 8080: the port is held here (or by someone
    else), and the program says it cannot listen there."""
    import socket
    with socket.socket() as held:
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            held.bind(("0.0.0.0", 8080))
            held.listen(1)
        except OSError:
            pass  # taken already
        r = run_web_with_config("[http_server]\nport = nonsense\n")
    assert r.returncode == 1
    assert "web server cannot listen on TCP port 8080: " in r.stderr


@pytest.mark.parametrize("how", ["config", "script"])
def test_web_root_from_the_config_or_the_script_reaches_the_server(how):
    """The root shows in the server's option lines, which come only with the
    first publication; afterwards it cannot change."""
    port = free_port()
    with tempfile.TemporaryDirectory() as d:
        www = os.path.join(d, "www")
        os.mkdir(www)
        conf = "[http_server]\nport = %d\n" % port + ("home = %s\n" % www if how == "config" else "")
        write_file(d, "bin/conf/tavex.conf", conf)
        set_root = 'print(System.setWebRoot("%s"));' % www if how == "script" else ""
        write_file(d, "boot.js", set_root + """
            print("before " + System.getWebRoot());
            var w = new WebServer();
            print(w.addWS("/ws", "t"));
            print(System.setWebRoot("/elsewhere") + " " + System.getWebRoot());
        """)
        program = os.path.join(d, "bin", "tavex")
        shutil.copy(TAVEX, program)
        r = subprocess.run([program, "-w", "-f", "boot.js"], cwd=d, capture_output=True, text=True, timeout=30)
    out = r.stdout
    assert out.index("before " + www) < out.index("[INFO] Configuring web server :")
    assert "\tParameter [listening_ports]=[%d]\n\tParameter [document_root]=[%s]\n" \
           "\tParameter [error_log_file]=[%s/error.log]\n" % (port, www, www) in out
    assert "[INFO] Web server is now running, listening on TCP port %d.\n" % port in out
    assert "(boot:0)> false %s\n" % www in out


def test_memory_bounds_come_from_the_settings():
    """The bounds on native memory that are numbers are settings beside the program."""
    script = """
        var q = Queues.create("b"), n = 0;
        while (!q.isFull() && n < 100) { var d = new IQData(); d.setLength(4); q.enqueue(d); n++; }
        MBoxCreate("m");
        MBoxPost("m", "1"); MBoxPost("m", "2");
        var big = "fits";
        try { new IQData().setLength(200000); } catch (e) { big = e.name; }
        print(JSON.stringify([n, MBoxIsFull("m"), big]));
    """
    with tempfile.TemporaryDirectory() as d:
        program = os.path.join(d, "bin", "tavex")
        os.makedirs(os.path.dirname(program))
        shutil.copy(TAVEX, program)
        assert run_script(script, program=program).lines() == ["[25,false,\"fits\"]"]
        write_file(d, "bin/conf/tavex.conf", "[queues]\nmax_blocks = 3\n[mailbox]\ncapacity = 2\n"
                                             "[samples]\nmax_buffer_mib = 1\n")
        # 200000 samples of 8 bytes are more than 1 MiB.
        assert run_script(script, program=program).lines() == ["[3,true,\"RangeError\"]"]


def main_thread_wakeups(pid):
    """Times the program's first thread was woken from a wait so far."""
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no switch count")


@pytest.mark.parametrize("web", [False, True], ids=["plain", "web"])
def test_main_thread_sleeps_while_the_boot_task_runs(web):
    """While a task runs, the main thread waits for its end instead of
    looking every few milliseconds (each look wakes the machine), and still
    ends the program as soon as the task has gone."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", 'print("ready"); for (var k = 0; k < 400; k++) sleep(10); print("done");')
        options = ["-w", "-p", str(free_port())] if web else []
        out = open(os.path.join(d, "out.txt"), "w")
        p = subprocess.Popen([TAVEX, *options, "-f", "boot.js"], cwd=d, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        try:
            read = lambda: open(os.path.join(d, "out.txt")).read()  # noqa: E731
            assert wait_until(lambda: "(boot:0)> ready" in read(), 30)
            first = main_thread_wakeups(p.pid)
            time.sleep(2)
            woken = main_thread_wakeups(p.pid) - first
            if not web:
                assert p.wait(60) == 0
                assert read().endswith("(boot:0)> done\n\nNo running task, ending.\n\n")
        finally:
            if p.poll() is None:
                stop(p)
    # A look every 50 ms (10 ms with the web server) was 40 (200) in 2 s.
    assert woken < 10, woken
