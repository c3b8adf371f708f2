"""What the program maps at start: the libraries behind file transfers,
archives, sound files, SFTP, ZeroMQ, MQTT and SQLite (and the forty they pull
in) are opened when a script first needs one, not on every start; one that
is missing then is an error of the script that asked, the program and its
other tasks going on. The settings file is read without an INI library and
the ICU behind it."""
import json
import os
import struct
import shutil
import subprocess
import tempfile

import pytest

from namespaces import need_private_mounts
from tavexrun import (OUT_JS, TAVEX, Run, emulated, program_lib_dir, program_with_conf, run_script, values,
                      write_file)

LATE = ["libcurl.so", "libarchive.so", "libsndfile.so", "libssh2.so", "libzmq.so", "libmosquitto.so", "libsqlite3.so",
        "libssl.so", "libcrypto.so", "libgnutls.so", "libicui18n.so", "libxml2.so", "libFLAC.so"]
NEVER = ["libsimpleini.so", "libicuuc.so", "libicudata.so"]

# A build whose libraries are linked as usual (processors without trampolines)
# maps them all at start.
late = pytest.mark.skipif(bool(os.environ.get("TAVEX_LATE_LINKED")),
                          reason="the late libraries are linked at start in this build")


def loaded(err):
    """Library files the loader opened, from LD_DEBUG=files."""
    return [line.split("file=", 1)[1].split()[0] for line in err.splitlines() if "file=" in line]


def needed_by(err):
    """{library file: the file whose needs brought it in}, from LD_DEBUG=files."""
    got = {}
    for line in err.splitlines():
        if "file=" in line and "needed by " in line:
            got.setdefault(line.split("file=", 1)[1].split()[0],
                           os.path.basename(line.split("needed by ", 1)[1].split()[0]))
    return got


def brought_by_a_late_library(library, needs):
    """Whether the chain of needs that brought library in starts at one of
    the late libraries (linked at start where they are not opened late)."""
    seen = set()
    while library in needs and library not in seen:
        seen.add(library)
        library = needs[library]
        if any(library.startswith(l) for l in LATE):
            return True
    return False


@late
def test_an_empty_script_maps_none_of_them():
    r = run_script('print("up");', env={"LD_DEBUG": "files"})
    assert r.rc == 0 and "(boot:0)> up" in r.out
    files = loaded(r.err)
    assert any(f.startswith("libSoapySDR.so") for f in files), files  # the listing works
    assert [f for f in files if any(f.startswith(l) for l in LATE)] == []


# (script, what it prints, the library it opens)
FIRST_USES = [
    ("""
        var w = new WaveWriter();
        print(w.createWavFile("t.wav", 8000));
        w.close();
        """, "TRUE", "libsndfile.so.1"),
    ("""
        var db = new SQLite("t");
        print(db.open("t.db") && db.execSQL("SELECT 6 * 7 AS n;")[0].n);
        db.close();
        """, "42", "libsqlite3.so.0"),
]


@late
@pytest.mark.parametrize("script, said, library", FIRST_USES)
def test_a_library_opens_on_first_use(script, said, library):
    r = run_script(script, env={"LD_DEBUG": "files"})
    assert r.rc == 0 and "(boot:0)> %s\n" % said in r.out, r.out
    files = loaded(r.err)
    assert any(f.startswith(library) for f in files), files
    assert not any(f.startswith("libcurl.so") for f in files), files


# Runs the program with the files of the given libraries made empty (in a
# private mount namespace): what the loader finds then is no library.
HIDE = 'for f in "$@"; do [ "$f" = -- ] && break; mount --bind /dev/null "$f" || exit 99; shift; done; shift; exec "$@"'


def without(libraries, files):
    """Runs boot.js of files (name: text) with the libraries hidden: the run
    and the folder's files after it."""
    hidden = [os.path.realpath(os.path.join(program_lib_dir(), l)) for l in libraries]
    if not all(os.path.isfile(f) for f in hidden):
        pytest.skip("the libraries are elsewhere on this machine: %s" % hidden)
    need_private_mounts()
    folder = tempfile.mkdtemp(prefix="tavex-")
    try:
        for name, text in files.items():
            write_file(folder, name, text)
        r = subprocess.run(["unshare", "-m", "sh", "-c", HIDE, "hide"] + hidden + ["--"] + emulated([TAVEX, "-f", "boot.js"]),
                           cwd=folder, capture_output=True, text=True, timeout=60)
        if r.returncode == 99:
            pytest.skip("a library cannot be hidden here: " + r.stderr)
        left = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                left[name] = f.read()
        return r, left
    finally:
        shutil.rmtree(folder, ignore_errors=True)


RECORDER = """
var a = new Float32Array(2 * 800);
for (var i = 0; i < a.length; i++) a[i] = (i % 5) / 10;
var iq = new IQData();
iq.setLength(800, 1);
iq.setSamples(0, a);
iq.setSampleRate(8000);
var w = new WaveWriter();
w.createWavFile("r.wav", 8000, 2);
for (var k = 0; k < 25; k++) { w.addSamples(iq); sleep(20); }
w.close();
print("recorded");
"""

# Each asks twice: the library is looked for, and named, once.
ASKERS = {
    "caught": """
        var said = [];
        for (var i = 0; i < 2; i++) {
            try { new SQLite("t").open("t.db"); said.push("opened"); } catch (e) { said.push(String(e)); }
        }
        out(said);
        """,
    "uncaught": """
        out("asking");
        try { new SQLite("t").open("t.db"); } catch (e) {}
        new SQLite("t").open("t.db");
        out("not reached");
        """,
}


@late
@pytest.mark.parametrize("asker", sorted(ASKERS))
def test_without_sqlite_opening_a_database_is_a_script_error_and_a_recording_ends_whole(asker):
    boot = OUT_JS + """
        var rec = createTask("rec.js");
        sleep(100);
        waitTask(createTask("db.js"));
        waitTask(rec);
        out("boot ends");
        """
    r, left = without(["libsqlite3.so.0"], {"boot.js": boot, "rec.js": RECORDER, "db.js": OUT_JS + ASKERS[asker]})
    assert r.returncode == 0, r.stdout + r.stderr
    said = "libsqlite3.so.0: "
    package = "; the Debian package libsqlite3-0 is needed"
    lines = [l for l in r.stderr.splitlines() if l.startswith("[ERROR] " + said)]
    assert len(lines) == 1 and lines[0].endswith(package), r.stderr
    if asker == "caught":
        errors = [v for line in r.stdout.splitlines() if "> [" in line for v in [line.split("> ", 1)[1]]]
        assert len(errors) == 1, r.stdout
        got = __import__("json").loads(errors[0])
        assert len(got) == 2 and all(e.startswith("SQLite.open( file ) : " + said) and e.endswith(package)
                                     for e in got), got
    else:
        assert "not reached" not in r.stdout and "asking" in r.stdout, r.stdout
        assert "unexpected end: SQLite.open( file ) : " + said in r.stderr, r.stderr
    assert "recorded" in r.stdout and "boot ends" in r.stdout, r.stdout
    # The whole recording, its header saying so.
    wav = left["r.wav"]
    assert wav[:4] == b"RIFF" and wav[8:12] == b"WAVE"
    data = wav.index(b"data")
    size = 25 * 800 * 2 * 2
    assert struct.unpack("<I", wav[data + 4:data + 8])[0] == size and len(wav) == data + 8 + size
    assert "t.db" not in left


# (hidden library, its package, a script using it, what the script says,
# whether the failure is only a false or undefined, so that the asking
# task's console must name the library)
OTHERS = [
    ("libcurl.so.4", "libcurl4", 'out(load("http://127.0.0.1:1/x.js")); out(IO.HTTPGet("http://127.0.0.1:1/x"));',
     [False, "undefined"], True),
    ("libzmq.so.5", "libzmq5",
     'try { new ZmqSocket("ZMQ_PUB", "tcp://127.0.0.1:*"); out("made"); } catch (e) { out("error"); }', ["error"],
     False),
    ("libsndfile.so.1", "libsndfile1", """
        try { out(new WaveWriter().createWavFile("t.wav", 8000)); } catch (e) { out("error"); }
        var iq = new IQData();
        iq.setLength(16, 1);
        iq.setSampleRate(8000);
        out(iq.saveToFile("t2.wav"));
        """, [False, False], True),
    ("libmosquitto.so.1", "libmosquitto1",
     'out(MBoxCreate("b", {host: "127.0.0.1", port: 1, topic: "t", mode: "write"})); out(MBoxExists("b"));',
     [False, True], True),
]


@late
@pytest.mark.parametrize("library, package, script, said, told", OTHERS, ids=[o[0] for o in OTHERS])
def test_without_another_library_its_use_fails_in_the_script_that_goes_on(library, package, script, said, told):
    r, _ = without([library], {"boot.js": OUT_JS + 'waitTask(createTask("t.js")); out("after");',
                                "t.js": OUT_JS + script})
    assert r.returncode == 0, r.stdout + r.stderr
    run = Run(r, None)
    assert values(run) == ["after"], r.stdout
    named = "[ERROR] %s: " % library
    needed = "; the Debian package %s is needed" % package
    task = run.lines("(task:1)> ")
    assert [json.loads(l) if l != "undefined" else l for l in task if not l.startswith(named)] == said, r.stdout
    # The asking task's console names the library (a few times at most).
    told_task = [l for l in task if l.startswith(named)]
    assert (1 <= len(told_task) <= 5 if told else not told_task), r.stdout
    assert all(l.endswith(needed) for l in told_task), r.stdout
    lines = [l for l in r.stderr.splitlines() if l.startswith(named)]
    assert len(lines) == 1 and lines[0].endswith(needed), r.stderr


# A bad value is warned about only when the file was read.
@pytest.mark.parametrize("conf", [None, "[samples]\nmax_buffer_mib = lots\n"])
def test_the_settings_file_is_read_without_an_ini_library(conf):
    with tempfile.TemporaryDirectory() as d:
        program = program_with_conf(d, conf) if conf is not None else None
        r = run_script('print("up");', env={"LD_DEBUG": "files"}, program=program)
    assert r.rc == 0 and "(boot:0)> up" in r.out, r.err
    assert ("samples/max_buffer_mib [lots] is not a whole number" in r.err) == (conf is not None), r.err
    files = loaded(r.err)
    assert any(f.startswith("libstdc++.so") for f in files), files  # the listing works
    # Where the late libraries are linked, ICU comes with one of them
    # (libarchive needs libxml2, which needs ICU), not with the settings.
    needs = needed_by(r.err)
    kept = [f for f in files if any(f.startswith(l) for l in NEVER)
            and not (os.environ.get("TAVEX_LATE_LINKED") and brought_by_a_late_library(f, needs))]
    assert kept == [], needs
