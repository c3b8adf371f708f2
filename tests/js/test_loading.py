"""Scripts from files, URLs and archives; load(), include() and createTask() paths."""
import functools
import http.server
import io
import os
import tarfile
import tempfile
import threading
import zipfile

import pytest

from tavexrun import run_cmd, run_script, write_file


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
        r = run_cmd(["-f", base + "/missing.js"], d)  # 404: no resource, no transport message
        assert "Cannot start, [%s/missing.js] not valid." % base in r.err
        assert "unable to request data" not in r.err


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


def test_script_text_is_kept_whole_after_a_zero_byte():
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", b'print("before");\n// a zero byte \x00 in a comment\nprint("after");\n')
        r = run_cmd(["-f", "boot.js"], d)
    assert r.lines() == ["before", "after"]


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
