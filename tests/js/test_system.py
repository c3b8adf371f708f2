"""Script module System, checked against the machine itself (/proc, statvfs,
iproute2) and real programs. Reboot and PowerOFF are never called."""
import json
import os
import stat
import subprocess
import tempfile

import pytest

from tavexrun import EMULATOR, ERR_VALUE_JS, OUT_JS, program_machine, run_ok, values

PRELUDE = OUT_JS + ERR_VALUE_JS

FAIL = {"exec": False, "stdout": "", "stderr": ""}


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="tavex-sys-") as d:
        yield os.path.realpath(d)


# ---------------------------------------------------------------------------
# exec

def test_exec_runs_programs_without_a_shell():
    got = values(run("""
        out(System.exec({command: "/bin/echo", args: ["a b", "; echo injected", "$HOME"]}));
        out(System.exec({command: "/bin/echo", args: ["one", 2, "three"]}));
        out(System.exec({command: "echo", workingdir: "/bin", args: ["from", "bin"]}));
        out(System.exec({command: "/bin/true"}));
        out(System.exec({command: "/bin/sh", args: ["-c", "echo out; echo err >&2"]}));
        """))
    assert got == [
        {"exec": True, "stdout": "a b ; echo injected $HOME\n", "stderr": ""},
        {"exec": True, "stdout": "one\n", "stderr": ""},
        {"exec": True, "stdout": "from bin\n", "stderr": ""},
        {"exec": True, "stdout": "", "stderr": ""},
        {"exec": True, "stdout": "out\n", "stderr": "err\n"},
    ]


def test_exec_refusals(folder):
    text_file = os.path.join(folder, "notes.txt")
    with open(text_file, "w") as f:
        f.write("not a program\n")
    os.chmod(text_file, 0o755)  # executable bit, but no format the kernel runs
    r = run("""
        out(System.exec("/bin/echo"));
        out(System.exec());
        out(System.exec({}));
        out(System.exec({command: ""}));
        out(System.exec({command: 5}));
        out(System.exec({command: "echo"}));
        out(System.exec({command: "/bin/echo", args: "not an array"}));
        out(System.exec({command: "%s"}));
        out(System.exec({command: "no-such-program", workingdir: "/bin"}));
        """ % text_file)
    assert values(r) == [FAIL] * 9
    assert "System.exec( echo ) file does not exist" in r.out
    assert "System.exec( /bin/no-such-program ) file does not exist" in r.out
    assert "System.exec( %s ) could not be started" % text_file in r.out


def js_escape(text):
    """JavaScript's escape() of a text, by UTF-16 units."""
    units = text.encode("utf-16-le")
    out = ""
    for i in range(0, len(units), 2):
        u = units[i] | units[i + 1] << 8
        c = chr(u)
        if u < 128 and (c.isalnum() or c in "@*_+-./"):
            out += c
        else:
            out += "%%%02X" % u if u < 256 else "%%u%04X" % u
    return out


def test_exec_output_is_valid_text_kept_whole(folder):
    # Raw bytes a program writes: invalid UTF-8 (0xFF 0xFF would make a hidden
    # key, 0x80 a symbol) comes back as U+FFFD, NUL bytes stay.
    cases = [
        (b"\xff\xffIQData_ref", "\ufffd\ufffdIQData_ref"),
        (b"\x80\x81\x82x", "\ufffd\ufffd\ufffdx"),
        (b"a\x00b\x00", "a\x00b\x00"),
        (b"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc3", "caf\u00e9 \U0001F600 \ufffd"),
    ]
    script = ""
    for i, (raw, _) in enumerate(cases):
        with open(os.path.join(folder, "out%d" % i), "wb") as f:
            f.write(raw)
        script += """
            var r = System.exec({command: "/bin/cat", args: [argv(0) + "/out%d"]});
            out([typeof r.stdout, escape(r.stdout)]);
            r = System.exec({command: "/bin/sh", args: ["-c", "cat \\"$0\\" >&2", argv(0) + "/out%d"]});
            out([typeof r.stderr, escape(r.stderr)]);
            """ % (i, i)
    got = values(run(script, args=folder))
    assert got == [["string", js_escape(text)] for _, text in cases for _ in (0, 1)]


def test_exec_output_larger_than_the_heap_is_refused():
    r = run("""
        out(System.exec({command: "/usr/bin/head", args: ["-c", "40000000", "/dev/zero"]}));
        out(System.exec({command: "/bin/sh", args: ["-c", "exec cat /dev/zero >&2"]}));
        var fits = System.exec({command: "/usr/bin/head", args: ["-c", "4000000", "/dev/zero"]});
        out([fits.exec, fits.stdout.length]);
        """, timeout=60)
    assert values(r) == [FAIL, FAIL, [True, 4000000]]
    assert r.out.count("output does not fit in the task's heap, refused") == 2


def test_exec_bare_name_runs_a_program_in_the_working_directory(folder):
    prog = os.path.join(folder, "hello")
    with open(prog, "w") as f:
        f.write("#!/bin/sh\necho hello from $0\n")
    os.chmod(prog, 0o755)
    got = values(run("""
        out(System.cwd(argv(0)));
        out(System.exec({command: "hello"}));
        """, args=folder))
    assert got == [True, {"exec": True, "stdout": "hello from hello\n", "stderr": ""}]


def test_exec_collects_large_outputs_written_to_stderr_first():
    got = values(run("""
        var r = System.exec({command: "/bin/sh",
                             args: ["-c", "head -c 300000 /dev/zero | tr '\\\\0' e >&2; head -c 200000 /dev/zero | tr '\\\\0' o"]});
        out([r.exec, r.stderr.length, r.stdout.length, /^e+$/.test(r.stderr), /^o+$/.test(r.stdout)]);
        """, timeout=60))
    assert got == [[True, 300000, 200000, True, True]]


def test_exec_options_getter_errors_reach_the_script():
    got = values(run("""
        err(function () { System.exec({get command() { throw "boom"; }}); });
        err(function () { System.exec({command: "/bin/echo", get args() { throw new RangeError("x"); }}); });
        """))
    assert got == [{"err": "boom"}, {"err": "RangeError"}]


def test_exec_of_a_killed_task_ends_the_wait_and_the_program(folder):
    marker = os.path.join(folder, "survived")
    r = run("""
        var t = createTask("waiter.js", argv(0));
        sleep(500);
        out(System.kill(t));
        waitTask(t);
        out(isTaskRunning(t));
        sleep(3000);
        """, args=marker, files={"waiter.js": """
        print("start");
        System.exec({command: "/bin/sh", args: ["-c", "sleep 2; touch " + argv(0)]});
        print("not reached");
        """}, timeout=60)
    assert values(r) == [True, False]
    assert r.lines("(task:1)> ") == ["start"]
    assert "\nTask 1 [task] killed\n" in r.err
    assert not os.path.exists(marker)


# ---------------------------------------------------------------------------
# tasks

def test_ps_lists_live_tasks_with_their_fields():
    got = values(run("""
        var t = createTask("child.js");
        sleep(200);
        var list = System.ps();
        out(list.map(function (d) { return Object.keys(d); }));
        out(list.map(function (d) { return [d.data_type, d.tid, d.parent_tid, d.task_name, d.task_state,
                                            typeof d.running_time, typeof d.hasMailBoxes,
                                            d.total_allocated > 0, d.max_total_allocated]; }));
        System.kill(t);
        waitTask(t);
        sleep(100);
        out(System.ps().map(function (d) { return d.tid; }));
        """, files={"child.js": 'rename("child"); sleep(100000);'}))
    keys = ["data_type", "tid", "parent_tid", "running_time", "hasMailBoxes", "total_allocated",
            "max_total_allocated", "task_name", "task_state"]
    assert got[0] == [keys, keys]
    assert got[1] == [["task_descriptor", 0, 0, "boot", 1, "number", "boolean", True, 0],
                      ["task_descriptor", 1, 0, "child", 2, "number", "boolean", True, 0]]
    assert got[2] == [0]


def test_kill():
    got = values(run("""
        var t = createTask("child.js");
        sleep(100);
        out(System.kill(12345));
        out(System.kill(-1));
        try { System.kill(t + 0.7); out("no error"); } catch (e) { out(/is not an integer/.test(e)); }
        out(isTaskRunning(t));
        out(System.kill(t));
        waitTask(t);
        out(isTaskRunning(t));
        err(function () { System.kill("1"); });
        err(function () { System.kill(); });
        """, files={"child.js": "while (true) sleep(20);"}))
    assert got == [False, False, True, True, True, False, {"err": "TypeError"}, {"err": "TypeError"}]


# ---------------------------------------------------------------------------
# working directory, mounts, pipes

def test_cwd_changes_the_process_directory(folder):
    sub = os.path.join(folder, "sub")
    os.mkdir(sub)
    got = values(run("""
        out(System.cwd(argv(0)));
        out(System.exec({command: "/bin/pwd"}).stdout);
        out(System.cwd(""));
        out(System.cwd("/no/such/dir"));
        out(System.exec({command: "/bin/pwd"}).stdout);
        err(function () { System.cwd(5); });
        """, args=sub))
    assert got == [True, sub + "\n", False, False, sub + "\n", {"err": "TypeError"}]


def test_is_mounted(folder):
    sub = os.path.join(folder, "sub")
    os.mkdir(sub)
    r = run("""
        ["/", "/proc/", "/proc", argv(0), argv(0) + "/", argv(0) + "/missing", ""].forEach(function (p) {
            out(System.isMounted(p));
        });
        out(System.isMounted(5));
        """, args=sub)
    # The reference: a directory whose device differs from its parent's, or the root.
    assert os.path.ismount("/") and os.path.ismount("/proc") and not os.path.ismount(sub)
    assert values(r) == [True, True, True, False, False, False, False, False]
    assert "System.isMounted() : failed to stat mountpoint %s/missing" % sub in r.err


def test_mkfifo(folder):
    with open(os.path.join(folder, "plain"), "w") as f:
        f.write("x")
    os.mkfifo(os.path.join(folder, "existing"))
    got = values(run("""
        var d = argv(0);
        out([System.mkFifo(d + "/new"), System.mkFifo(d + "/new"), System.mkFifo(d + "/existing"),
             System.mkFifo(d + "/plain"), System.mkFifo(d + "/no/such/fifo"), System.mkFifo(""),
             System.mkFifo(7)]);
        """, args=folder))
    assert got == [[True, True, True, False, False, False, False]]
    st = os.stat(os.path.join(folder, "new"))
    assert stat.S_ISFIFO(st.st_mode)


# ---------------------------------------------------------------------------
# disk, memory, CPU, network

def test_free_space_agrees_with_statvfs(folder):
    r = run("""
        out(System.getFreeSpace(argv(0)));
        out(System.getFreeSpace("/no/such/path"));
        out(System.getFreeSpace(5));
        err(function () { System.getFreeSpace(); });
        out(System.getFreeSpace(argv(0) + "\\u0000/no/such/path"));
        """, args=folder)
    got = values(r)
    st = os.statvfs(folder)
    expected = 100.0 - 100.0 * (st.f_blocks - st.f_bfree) / st.f_blocks
    assert abs(got[0] - expected) < 0.5
    # Nothing to measure is a failure (-1), as getCpuLoad reports one.
    assert got[1:] == [-1, -1,
                       {"err": "Runtime Error System.getFreeSpace(string file) needs a argument, check doc\n"}, -1]


def meminfo():
    """The figures of /proc/meminfo, in kB."""
    info = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":")
            info[k] = int(v.split()[0])
    return info


# A 64-bit kernel scales the memory figures of sysinfo() to fit a 32-bit
# program; qemu-user passes them on cut to their low 32 bits.
@pytest.mark.skipif(bool(EMULATOR) and program_machine() == 40 and meminfo()["MemTotal"] * 1024 >= 1 << 32,
                    reason="qemu-user cuts sysinfo()'s memory figures to 32 bits for a 32-bit program")
def test_ram_use_agrees_with_meminfo():
    # Other programs (the tests beside this one) take and give memory while
    # the program runs: its figure must lie between the machine's before and
    # after, give or take, in one of a few tries.
    def used():
        info = meminfo()
        return 100.0 * (info["MemTotal"] - info["MemFree"]) / info["MemTotal"]
    tries = []
    for _ in range(5):
        before = used()
        got = values(run("out(System.getRamUSed());"))[0]
        after = used()
        tries.append((before, got, after))
        if min(before, after) - 3.0 < got < max(before, after) + 3.0:
            return
    pytest.fail("System.getRamUSed() outside the machine's figures before and after: %s" % tries)


def test_cpu_load_is_a_percentage():
    for load in values(run("for (var i = 0; i < 3; i++) out(System.getCpuLoad());")):
        assert 0.0 <= load <= 100.0


def test_nics_agree_with_iproute2():
    got = values(run("out(System.nics());"))[0]
    links = json.loads(subprocess.run(["ip", "-j", "-4", "addr"], capture_output=True, text=True,
                                      check=True).stdout)
    expected = []
    for link in links:
        try:
            with open("/sys/class/net/%s/address" % link["ifname"]) as f:
                mac = f.read().strip().upper() or "00:00:00:00:00:00"
        except OSError:
            mac = "00:00:00:00:00:00"
        for a in link.get("addr_info", []):
            name = a.get("label", link["ifname"])
            if a.get("family") == "inet" and name != "lo":
                expected.append({"ip": a["local"], "mac": mac, "name": name})
    key = lambda n: (n["name"], n["ip"])
    assert sorted(got, key=key) == sorted(expected, key=key)


# ---------------------------------------------------------------------------
# GPS, web root, GPUs, the module itself

def test_gps_without_a_receiver():
    r = run("""
        err(function () { System.GPSConnect(); });
        out(System.GPSConnect(5));
        out(System.GPSConnect("/dev/tavex-no-gps", 0));
        out(System.GPSConnect("/dev/tavex-no-gps", 115200));
        out([System.GPSAvail(), System.GPSValidNMEA(), System.GPSInfos()]);
        """)
    assert values(r) == [
        {"err": "Runtime Error System.GPSConnect(port,speed) needs 2 arguments, check doc\n"},
        False, False, False,
        [False, False, {}],
    ]
    assert "GPS baudrate [115200] not supported, ignored." in r.err


def test_web_root():
    got = values(run("""
        out(System.getWebRoot());
        out(System.setWebRoot("/srv/tavex-www/"));
        out(System.getWebRoot());
        err(function () { System.setWebRoot(); });
        err(function () { System.setWebRoot(""); });
        """))
    msg = "Runtime Error System.setWebRoot(string) needs a argument, check doc\n"
    assert got == ["/opt/kestro/web", True, "/srv/tavex-www/", {"err": msg}, {"err": msg}]


def test_gpus_and_the_module_object():
    got = values(run("""
        out(System.getGPUCount());
        err(function () { System.setDefaultGPU(); });
        err(function () { System.setDefaultGPU(0); });
        out(Object.keys(System));
        out(System.FLAG_VERSION);
        out([typeof System.Reboot, typeof System.PowerOFF]);
        """))
    assert got == [
        -1,
        {"err": "Runtime Error System.setDefaultGPU(int) needs a argument, check doc\n"},
        {"err": "Runtime Error System.setDefaultGPU() no GPU available\n"},
        ["cwd", "exec", "ps", "kill", "isMounted", "getFreeSpace", "getRamUSed", "getCpuLoad", "mkFifo", "nics",
         "GPSConnect", "GPSAvail", "GPSValidNMEA", "GPSInfos", "getWebRoot", "setWebRoot", "getGPUCount",
         "setDefaultGPU", "PowerOFF", "Reboot", "FLAG_VERSION"],
        0.1,
        ["function", "function"],
    ]
