"""Scripts from files, URLs and archives; load(), include() and createTask() paths."""
import functools
import http.server
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import time
import zipfile

import pytest

from tavexrun import TAVEX, free_port, run_cmd, run_script, write_file


@pytest.fixture
def web_root():
    """A real HTTP server on a free loopback port serving a temp folder."""
    folder = tempfile.mkdtemp(prefix="tavex-www-")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield folder, "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


BUNDLE = {
    "boot.js": 'print("boot " + load("./lib/a.js") + " " + load("lib/a.js") + " " + load("lib/none.js"));'
               'var t = createTask("worker.js", "w"); waitTask(t);',
    "lib/a.js": 'print("lib a loaded");',
    "worker.js": 'print("worker from bundle " + argv(0));',
}


def make_tar(path, files, mode="w:gz"):
    with tarfile.open(path, mode) as tar:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo("dir.js")  # a directory entry is never a script
        info.type = tarfile.DIRTYPE
        tar.addfile(info)


def make_zip(path, files):
    with zipfile.ZipFile(path, "w") as z:
        for name, text in files.items():
            z.writestr(name, text)


@pytest.mark.parametrize("name,maker", [
    ("bundle.tar.gz", make_tar),
    ("bundle.zip", make_zip),
    ("bundle.tar", functools.partial(make_tar, mode="w")),
])
def test_archive_bundles_run_boot_js_and_find_related_files(name, maker):
    with tempfile.TemporaryDirectory() as d:
        maker(os.path.join(d, name), BUNDLE)
        r = run_cmd(["-f", name], d)
    assert r.rc == 0, r.err
    assert r.lines() == ["lib a loaded", "lib a loaded", "boot true true false"]
    assert "(task:1)> worker from bundle w" in r.out


def test_archive_errors():
    with tempfile.TemporaryDirectory() as d:
        make_zip(os.path.join(d, "noboot.zip"), {"main.js": "print(1);"})
        r = run_cmd(["-f", "noboot.zip"], d)
        assert "Error : could not find file 'boot.js' in archive.\n" in r.err
        assert "Cannot start, [noboot.zip] not valid." in r.err
        r = run_cmd(["-f", "missing.tar.gz"], d)
        assert " Error reading [missing.tar.gz] : " in r.err
        assert "Cannot start, [missing.tar.gz] not valid." in r.err


def test_boot_script_from_url_and_url_bundle(web_root):
    folder, base = web_root
    write_file(folder, "boot.js", 'print("from url " + load("%s/lib.js"));' % base)
    write_file(folder, "lib.js", 'print("lib over http");')
    make_tar(os.path.join(folder, "b.tar.gz"), BUNDLE)
    with tempfile.TemporaryDirectory() as d:
        r = run_cmd(["-f", base + "/boot.js"], d)
        assert r.lines() == ["lib over http", "from url true"]
        r = run_cmd(["-f", base + "/b.tar.gz"], d)
        assert "(boot:0)> boot true true false" in r.out
        # 404: no resource, no transport message; the status is the reason.
        for name in ("missing.js", "missing.tar.gz"):
            r = run_cmd(["-f", "%s/%s" % (base, name)], d)
            err = r.err.splitlines()
            assert "\33[43m[ERROR]\33[0m fetching [%s/%s]: HTTP status 404" % (base, name) in err, r.err
            assert err[-1] == "\33[43m[ERROR]\33[0m Cannot start, [%s/%s] not valid." % (base, name), r.err
            assert "unable to request data" not in r.err
            assert r.rc == 1


def test_unreachable_url_is_reported():
    with tempfile.TemporaryDirectory() as d:
        r = run_cmd(["-f", "http://127.0.0.1:1/boot.js"], d)
    assert "unable to request data from [http://127.0.0.1:1/boot.js]" in r.err
    assert "Cannot start" in r.err


def test_load_resolves_next_to_the_root_script():
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "scripts/run.js", 'print("run " + load("lib.js") + " " + include("/nonexistent/x.js"));')
        write_file(d, "scripts/lib.js", 'print("lib next to run.js");')
        r = run_cmd(["-f", "scripts/run.js"], d)
    assert r.lines() == ["lib next to run.js", "run true false"]


def test_a_local_path_starting_with_http_is_a_file():
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "httpd/run.js", 'print("local httpd script");')
        r = run_cmd(["-f", "httpd/run.js"], d)
    assert r.lines() == ["local httpd script"]


def test_loaded_code_that_throws_reports_and_returns_false():
    r = run_script('print(load("bad.js")); print(typeof fromBad);',
                   files={"bad.js": 'var fromBad = 1; throw new Error("in bad");'})
    assert r.lines() == ["FALSE", "number"]
    assert "Error while processing load('bad.js') : \n" in r.err
    assert " ... : Error: in bad" in r.err


def test_script_text_ends_at_a_zero_byte_even_in_a_comment():
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", b'print("before");\n// a zero byte \x00 in a comment\nprint("after");\n')
        r = run_cmd(["-f", "boot.js"], d)
    assert r.lines() == ["before"]


def tar_with_claimed_size(boot, claimed, cut=None):
    """A tar holding boot.js whose header claims `claimed` bytes (base-256 when
    octal cannot hold it), the checksum fixed; cut keeps only that many bytes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo("boot.js")
        info.size = len(boot)
        tar.addfile(info, io.BytesIO(boot))
    data = bytearray(buf.getvalue())
    if claimed is not None:
        if claimed < 8 ** 11:
            data[124:136] = b"%011o\0" % claimed
        else:
            data[124:136] = b"\x80" + claimed.to_bytes(11, "big")
        data[148:156] = b" " * 8
        data[148:156] = b"%06o\0 " % sum(data[:512])
    return bytes(data[:cut] if cut is not None else data)


def gz_cut(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, text in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(text)
            tar.addfile(info, io.BytesIO(text))
    return buf.getvalue()[:len(buf.getvalue()) // 2]


BOOT15 = b'print("tar ok");'
ARCHIVE_FAULTS = [
    ("claims 2^50 bytes", tar_with_claimed_size(BOOT15, 2 ** 50), "is larger than 64 MiB"),
    ("claims 3 GiB over 15 bytes", tar_with_claimed_size(BOOT15, 3 << 30), "is larger than 64 MiB"),
    ("claims more than is there", tar_with_claimed_size(BOOT15, 400, cut=512 + len(BOOT15)), "truncated"),
    ("cut inside the entry", tar_with_claimed_size(BOOT15, None, cut=512 + 5), "truncated"),
    ("compressed and cut", gz_cut({"boot.js": b"// " + os.urandom(40000).hex().encode()}), "Error reading"),
]


@pytest.mark.parametrize("what,data,message", ARCHIVE_FAULTS, ids=[c[0] for c in ARCHIVE_FAULTS])
def test_archive_headers_are_checked_before_anything_is_allocated(what, data, message):
    name = "bad.tar.gz" if what.startswith("compressed") else "bad.tar"
    with tempfile.TemporaryDirectory() as d:
        write_file(d, name, data)
        r = run_cmd(["-f", name], d)
    assert r.rc == 1, r.err
    assert message in r.err
    assert "tar ok" not in r.out
    assert "Cannot start, [%s] not valid." % name in r.err


def test_archive_with_true_sizes_runs():
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "good.tar", tar_with_claimed_size(BOOT15, None))
        r = run_cmd(["-f", "good.tar"], d)
    assert r.rc == 0, r.err
    assert r.lines() == ["tar ok"]


@pytest.mark.parametrize("path", ["radar.arrays.js", "proj.archive/boot.js", "x.zip.d/boot.js", "notes.tar.js"])
def test_only_the_real_suffix_makes_an_archive(path):
    with tempfile.TemporaryDirectory() as d:
        write_file(d, path, 'print("plain script");')
        r = run_cmd(["-f", path], d)
    assert r.rc == 0, r.err
    assert r.lines() == ["plain script"]


def test_upper_case_archive_suffix_is_an_archive():
    with tempfile.TemporaryDirectory() as d:
        make_zip(os.path.join(d, "BUNDLE.ZIP"), BUNDLE)
        r = run_cmd(["-f", "BUNDLE.ZIP"], d)
    assert r.rc == 0, r.err
    assert "(boot:0)> boot true true false" in r.out


def run_with_limit(conf, files, args):
    """Runs a copy of the program whose conf/tavex.conf is conf."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "bin/conf/tavex.conf", conf)
        for name, data in files.items():
            if name.endswith(".zip"):
                make_zip(os.path.join(d, name), data)
            else:
                write_file(d, name, data)
        program = os.path.join(d, "bin", "tavex")
        shutil.copy(TAVEX, program)
        proc = subprocess.run([program] + args, cwd=d, capture_output=True, text=True, timeout=60)
        return proc


MIB = 1024 * 1024
BIG = "// " + "x" * (2 * MIB) + '\nprint("big ran");'
SMALL = "// " + "x" * (MIB // 2) + '\nprint("small ran");'


@pytest.mark.parametrize("mode", [[], ["-w", "-p", "0"]], ids=["plain", "web"])
@pytest.mark.parametrize("boot,files,ran", [
    ("big.js", {"big.js": BIG}, None),
    ("small.js", {"small.js": SMALL}, "small ran"),
    ("big.zip", {"big.zip": {"boot.js": BIG}}, None),
    ("small.zip", {"small.zip": {"boot.js": SMALL}}, "small ran"),
], ids=["file-over", "file-under", "entry-over", "entry-under"])
def test_script_size_limit_from_the_config_file(mode, boot, files, ran):
    conf = "[scripts]\nmax_script_mib = 1\n[http_server]\nport = %d\n" % free_port()
    r = run_with_limit(conf, files, mode + ["-f", boot])
    if ran:
        assert r.returncode == 0, r.stderr
        assert "(boot:0)> " + ran in r.stdout
    else:
        assert r.returncode == 1
        assert "is larger than 1 MiB (scripts/max_script_mib)" in r.stderr
        assert "ran" not in r.stdout


@pytest.mark.parametrize("value", ["0", "-3", "lots", "5000"])
def test_bad_script_size_limit_warns_and_keeps_the_default(value):
    r = run_with_limit("[scripts]\nmax_script_mib = %s\n" % value, {"big.js": BIG}, ["-f", "big.js"])
    assert "scripts/max_script_mib [%s] is not a whole number of MiB" % value in r.stderr
    assert "(boot:0)> big ran" in r.stdout


def test_fifo_and_directory_are_refused_by_create_task():
    with tempfile.TemporaryDirectory() as d:
        os.mkfifo(os.path.join(d, "fifo.js"))
        os.mkdir(os.path.join(d, "dir.js"))
        write_file(d, "boot.js", 'print(createTask("fifo.js") + " " + createTask("dir.js") + " " + isTaskRunning(0));')
        r = run_cmd(["-f", "boot.js"], d)
    assert r.rc == 0, r.err
    assert r.lines() == ["-1 -1 true"]
    assert "opening file [%s/fifo.js]: not a regular file" % os.path.realpath(d) in r.err
    assert "opening file [%s/dir.js]: not a regular file" % os.path.realpath(d) in r.err


class SlowOnceHandler(http.server.BaseHTTPRequestHandler):
    """Serves one script; every request after the first waits 1.5 s."""
    hits = 0
    body = b""

    def do_GET(self):
        type(self).hits += 1
        if type(self).hits > 1:
            time.sleep(1.5)
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *a):
        pass


def test_a_slow_script_load_does_not_hold_the_task_registry():
    SlowOnceHandler.body = b'print("slow child");'
    SlowOnceHandler.hits = 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowOnceHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/slow.js" % server.server_address[1]
    try:
        # The watcher asks the registry while the boot's createTask waits for
        # the slow second fetch; it must not wait with it.
        r = run_script('''
            var w = createTask("watch.js");
            var t = createTask("%s");
            var created = timestamp();
            waitTask(w); waitTask(t);
            print("created at " + created);
        ''' % url, files={"watch.js": '''
            sleep(300);
            isTaskRunning(0); System.ps();
            print("asked at " + timestamp());
        '''})
    finally:
        server.shutdown()
        server.server_close()
    assert r.rc == 0, r.err
    asked = int([l for l in r.out.splitlines() if "asked at" in l][0].split()[-1])
    created = int([l for l in r.out.splitlines() if "created at" in l][0].split()[-1])
    assert "(task:2)> slow child" in r.out
    assert created - asked > 500, (asked, created)


def test_invalid_utf8_from_files_urls_and_the_command_line_never_becomes_a_symbol(web_root):
    # Raw 0xFF 0xFF / 0x80 in a string literal: the engine refuses the source
    # as a whole, so no such text reaches the script; valid text loads.
    bad = b'var s = "\xff\xffIQData_ref"; var t = "\x80x"; print("loaded " + typeof s);\n'
    good = 'print("good " + "caf\u00e9 \U0001F600".length);\n'.encode()
    folder, url = web_root
    write_file(folder, "bad.js", bad)
    write_file(folder, "good.js", good)
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "bad.js", bad)
        write_file(d, "good.js", good)
        write_file(d, "boot.js", """
            print(load("bad.js") + " " + load("%s/bad.js"));
            load("good.js");
            load("%s/good.js");
            var a = [argv(0), argv(1), argv(2)];
            print(JSON.stringify(a.map(function (x) { return typeof x; })) + " " +
                  JSON.stringify(a.map(function (x) { return escape(x); })));
        """ % (url, url))
        # Arguments are bytes from outside as well.
        args = os.fsdecode(b"\xff\xffIQData_ref;\x80x;caf\xc3\xa9")
        r = run_cmd(["-f", "boot.js", "--args", args], d)
    assert r.rc == 0, r.err
    assert r.lines() == [
        "false false", "good 7", "good 7",
        '["string","string","string"] ["%uFFFD%uFFFDIQData_ref","%uFFFDx","caf%E9"]',
    ]
    assert r.err.count("source decode failed") == 2


def test_script_text_ends_at_its_first_zero_byte():
    """A boot script, a loaded file and a fetched one run up to their first
    zero byte; what follows it is not compiled."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "lib.js", b'print("lib");\0 this is no script')
        write_file(d, "boot.js", b'print("boot " + load("lib.js"));\0zz')
        r = run_cmd(["-f", "boot.js"], d)
    assert r.rc == 0, r.err
    assert r.lines() == ["lib", "boot true"]
    assert "SyntaxError" not in r.err
