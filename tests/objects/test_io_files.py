"""Module IO, files and folders: a script in a subfolder works on a temp tree
and the results are compared with what Python's os sees."""
import json
import os
import shutil
import tempfile

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_cmd, values

PRELUDE = OUT_JS + ERR_TEXT_JS


@pytest.fixture
def tree():
    root = tempfile.mkdtemp(prefix="tavex-io-")
    os.makedirs(os.path.join(root, "sub"))
    yield root
    shutil.rmtree(root, ignore_errors=True)


def run_in(root, script, timeout=30):
    """Runs script as sub/boot.js from root: relative paths land in sub/."""
    with open(os.path.join(root, "sub", "boot.js"), "w") as f:
        f.write(PRELUDE + script)
    r = run_cmd(["-f", "sub/boot.js"], cwd=root, timeout=timeout)
    assert r.rc == 0, r.err
    return r


def read(root, name):
    with open(os.path.join(root, "sub", name), "rb") as f:
        return f.read()


def test_writes_reads_renames_and_deletes_beside_the_script(tree):
    r = run_in(tree, """
        out(IO.fwrite("w.txt", "hello"));
        out(IO.fwritestr("ws.txt", 5));
        out(IO.fwrite("n.txt", 5));
        out(IO.fwrite("e.txt", ""));
        out(IO.fappend("ap.txt", "a"));
        out(IO.fappendstr("aps.txt", "a"));
        out(IO.fappendstr("aps.txt", "bc"));
        out(IO.fappend("ap.txt", ""));
        out(IO.fwrite("z.txt", "before\\u0000after"));
        out(IO.fread("z.txt"));
        out(IO.fread("w.txt"));
        out(IO.getfsize("w.txt"));
        out(IO.frename("w.txt", "moved.txt"));
        out(IO.fdelete("ws.txt"));
        out([IO.getfsize("missing"), IO.frename("missing", "x"), IO.fdelete("missing"), IO.fread("missing")]);
        out(IO.fread(""));
        out(IO.hasGPIO());
    """)
    v = values(r)
    assert v[:8] == [5, 1, -1, -1, 2, 1, 2, -1]
    assert v[8] == 6  # up to the first NUL
    assert v[9:12] == ["before", "hello", 5]
    assert v[12:14] == [True, True]
    assert v[14] == [0, False, False, None]  # JSON has no undefined
    assert v[15:] == ["undefined", False]
    sub = os.path.join(tree, "sub")
    assert sorted(os.listdir(sub)) == ["ap.txt", "aps.txt", "boot.js", "moved.txt", "z.txt"]
    assert read(tree, "moved.txt") == b"hello"
    assert read(tree, "ap.txt") == b"a\n"
    assert read(tree, "aps.txt") == b"abc"
    assert not os.path.exists(os.path.join(tree, "w.txt"))  # nothing in the working folder


def test_empty_text_leaves_the_file_untouched_and_open_failures(tree):
    with open(os.path.join(tree, "sub", "keep.txt"), "w") as f:
        f.write("kept")
    r = run_in(tree, """
        out(IO.fwrite("keep.txt", ""));
        out(IO.fwrite("nofolder/x.txt", "a"));
        out(IO.fwritestr("nofolder/x.txt", "a"));
        out(IO.fappend("nofolder/x.txt", "a"));
        out(IO.fappendstr("nofolder/x.txt", "a"));
        out(IO.fread("."));
    """)
    assert values(r) == [-1, 0, -1, -1, 0, "undefined"]
    assert read(tree, "keep.txt") == b"kept"
    # One error line each (the journal's err priority), naming the file where
    # it was looked for: beside the script.
    where = os.path.join(os.path.realpath(tree), "sub", "nofolder", "x.txt")
    for who in ("int duk_fwrite(duk_context*)", "int duk_write_str(duk_context*)"):
        said = [l for l in r.err.splitlines() if who in l]
        assert said == ["\33[43m[ERROR]\33[0m %s Error opening file %s: No such file or directory" % (who, where)], \
            r.err


def walk(path, pattern=None):
    """What ls should give for path, from os.scandir (order-free)."""
    import re
    out = []
    for e in os.scandir(path):
        if e.is_dir(follow_symlinks=False):
            out.append({"type": "FOLDER", "folder": e.name, "path": os.path.join(path, e.name),
                        "files": walk(os.path.join(path, e.name), pattern)})
            continue
        if pattern and not re.fullmatch(pattern, e.name):
            continue
        sub = "LINK" if e.is_symlink() else "FIFO" if os.path.stat.S_ISFIFO(e.stat().st_mode) else "FILE"
        size = 0
        if sub != "FIFO" and not os.path.isdir(os.path.join(path, e.name)):
            try:
                size = os.path.getsize(os.path.join(path, e.name))
            except OSError:
                size = 0
        out.append({"type": "FILE", "file": e.name, "subtype": sub, "size": size})
    return out


def canon(listing):
    """Sorted, with folder paths made relative to nothing in particular."""
    res = []
    for e in listing:
        e = dict(e)
        if e["type"] == "FOLDER":
            e["files"] = canon(e["files"])
            e["path"] = os.path.basename(e["path"])
        res.append(e)
    return sorted(res, key=lambda e: json.dumps(e, sort_keys=True))


def make_tree(sub):
    os.makedirs(os.path.join(sub, "d", "inner"))
    for name, data in (("a.txt", b"aa"), ("b.dat", b"bbb"), ("txt", b"t"), ("d/c.txt", b"cccc"),
                       ("d/inner/e.bin", b"\0" * 7)):
        with open(os.path.join(sub, name), "wb") as f:
            f.write(data)
    os.mkfifo(os.path.join(sub, "d", "pipe"))
    os.symlink("a.txt", os.path.join(sub, "link.txt"))
    os.symlink("d", os.path.join(sub, "dirlink"))  # a file of subtype LINK, not descended into
    os.symlink("gone", os.path.join(sub, "dangling"))


@pytest.mark.parametrize("pattern", [None, "txt", ".*[.]txt", ""])
def test_ls_matches_os_with_and_without_filter(tree, pattern):
    sub = os.path.join(tree, "sub")
    make_tree(sub)
    arg = "" if pattern is None else ", " + json.dumps(pattern)
    # A relative path: listed beside the script, "folder" repeats it as given.
    r = run_in(tree, "out(IO.ls('.'%s));" % arg, timeout=20)
    (got,) = values(r)
    assert got["folder"] == "."
    # boot.js is there too
    assert canon(got["files"]) == canon(walk(sub, pattern or None))
    link = [e for e in got["files"] if e.get("file") == "dirlink"]
    if pattern is None:
        assert link == [{"type": "FILE", "file": "dirlink", "subtype": "LINK", "size": 0}]
    folder = [e for e in got["files"] if e["type"] == "FOLDER"][0]
    assert os.path.realpath(folder["path"]) == os.path.realpath(os.path.join(sub, "d"))


def test_ls_edge_cases(tree):
    r = run_in(tree, """
        out(IO.ls());
        out(IO.ls(5));
        out(IO.ls(""));
        out(IO.ls("no/such/folder"));
        out(IO.ls("boot.js"));
        err(function () { IO.ls(".", "(unclosed"); });
        err(function () { IO.ls(".", "[z-a]"); });
    """)
    assert values(r) == ["undefined", "undefined", "undefined", {"folder": "no/such/folder", "files": []},
                         {"folder": "boot.js", "files": []}, "ERR:IO.ls() invalid filter",
                         "ERR:IO.ls() invalid filter"]


def test_sparse_3gib_file_has_its_exact_size(tree):
    path = os.path.join(tree, "sub", "big.bin")
    with open(path, "wb") as f:
        f.truncate(3 * 1024 ** 3)
    r = run_in(tree, "out(IO.getfsize('big.bin')); out(IO.ls('.', 'big.*').files[0].size);")
    assert values(r) == [3 * 1024 ** 3] * 2


def test_absolute_paths_stay_unchanged(tree):
    other = os.path.join(tree, "abs.txt")
    r = run_in(tree, "out(IO.fwrite(%s, 'abc')); out(IO.getfsize(%s));" % (json.dumps(other), json.dumps(other)))
    assert values(r) == [3, 3]
    with open(other) as f:
        assert f.read() == "abc"


def test_fread_asks_the_loader_for_related_files_and_urls(tree):
    import http.server
    import threading

    class H(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            body = b"from http"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        with open(os.path.join(tree, "sub", "rel.txt"), "w") as f:
            f.write("related")
        r = run_in(tree, "out(IO.fread('rel.txt')); out(IO.fread('http://127.0.0.1:%d/x'));"
                   % srv.server_address[1])
        assert values(r) == ["related", "from http"]
    finally:
        srv.shutdown()


def test_hostile_arguments_survive(tree):
    r = run_in(tree, """
        var evil = { toString: function () { return "t.txt"; } };
        out(IO.fwritestr(evil, evil));
        out(IO.getfsize(evil));
        err(function () { IO.fwritestr(Symbol("x"), "a"); });
        out(IO.ls(".", Symbol("s")).folder);
        out(IO.fwrite("n.txt", NaN));
        out(IO.getfsize(1e300));
        out(IO.HTTPGet(Symbol("u")));
    """)
    v = values(r)
    assert v[:2] == [1, 5]
    assert v[2].startswith("ERR:TypeError")
    assert v[3:] == [".", -1, 0, "undefined"]


def test_a_path_the_mapping_would_cut_is_refused_not_shortened(tree):
    # Beside the script the name runs past the 4095 characters a mapped path
    # keeps; cut there, it would name the file "victi" or "victim".
    base = os.path.realpath(os.path.join(tree, "sub"))
    name = "victim_file_name.txt"
    pairs = (4095 - len(base) - 1 - 5) // 2
    path = "./" * pairs + name
    r = run_in(tree, 'out(IO.fwrite("%s", "x")); out(IO.fappend("%s", "x"));' % (path, path))
    assert values(r) == [0, -1]
    assert sorted(os.listdir(base)) == ["boot.js"]
