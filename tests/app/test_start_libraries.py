"""What the program maps at start: the libraries behind file transfers,
archives, sound files, SFTP, ZeroMQ, MQTT, SQLite, the web server and USB HID
devices (and the forty they pull in) are opened when a script first needs
one, not on every start; the settings file is read without an INI library and
the ICU behind it."""
import http.client
import os
import shutil
import subprocess
import tempfile

import pytest

from tavexrun import TAVEX, free_port, port_open, program_with_conf, run_script, stop, wait_until, write_file

LATE = ["libcurl.so", "libarchive.so", "libsndfile.so", "libssh2.so", "libzmq.so", "libmosquitto.so", "libsqlite3.so",
        "libssl.so", "libcrypto.so", "libgnutls.so", "libicui18n.so", "libxml2.so", "libFLAC.so",
        "libcivetweb.so", "libhidapi-libusb.so"]
NEVER = ["libsimpleini.so", "libicuuc.so", "libicudata.so"]


def loaded(err):
    """Library files the loader opened, from LD_DEBUG=files."""
    return [line.split("file=", 1)[1].split()[0] for line in err.splitlines() if "file=" in line]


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
    ("""
        print(Array.isArray(UsbHid.listDevices()));
        """, "TRUE", "libhidapi-libusb.so.0"),
]


@pytest.mark.parametrize("script, said, library", FIRST_USES)
def test_a_library_opens_on_first_use(script, said, library):
    r = run_script(script, env={"LD_DEBUG": "files"})
    assert r.rc == 0 and "(boot:0)> %s\n" % said in r.out, r.out
    files = loaded(r.err)
    assert any(f.startswith(library) for f in files), files
    assert not any(f.startswith("libcurl.so") for f in files), files


def test_a_web_server_opens_civetweb_and_serves():
    folder = tempfile.mkdtemp(prefix="tavex-")
    port = free_port()
    write_file(folder, "boot.js", 'var w = new WebServer(); w.addHandler("/page", "page.js"); print("READY"); w.start();')
    write_file(folder, "page.js", 'sendResponse("page " + getParameter("x"));')
    log = os.path.join(folder, "log")
    with open(log, "w") as f:
        proc = subprocess.Popen([TAVEX, "-w", "-p", str(port), "-f", "boot.js"], cwd=folder, stdout=f,
                                stderr=subprocess.STDOUT)

    def ready():
        with open(log) as f:
            return "(boot:0)> READY" in f.read() and port_open(port) or proc.poll() is not None

    try:
        assert wait_until(ready, 30) and proc.poll() is None, open(log).read()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/page?x=7")
        r = c.getresponse()
        assert (r.status, r.read()) == (200, b"page 7")
        c.close()
        with open("/proc/%d/maps" % proc.pid) as f:
            assert "/libcivetweb.so.1" in f.read()
    finally:
        stop(proc)
        shutil.rmtree(folder, ignore_errors=True)


# Runs the program with the files of the given libraries made empty (in a
# private mount namespace): what the loader finds then is no library.
HIDE = 'for f in "$@"; do [ "$f" = -- ] && break; mount --bind /dev/null "$f" || exit 99; shift; done; shift; exec "$@"'


def without(libraries, script):
    files = [os.path.realpath(os.path.join("/usr/lib/x86_64-linux-gnu", l)) for l in libraries]
    if not all(os.path.isfile(f) for f in files):
        pytest.skip("the libraries are elsewhere on this machine: %s" % files)
    folder = tempfile.mkdtemp(prefix="tavex-")
    try:
        write_file(folder, "boot.js", script)
        return subprocess.run(["unshare", "-m", "sh", "-c", HIDE, "hide"] + files + ["--", TAVEX, "-f", "boot.js"],
                              cwd=folder, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# (script, status, the start and end of the line it ends with)
MISSING = [
    ('print("up");', 0, None),
    ('var w = new WebServer(); print("made"); w.addUser("a", "b");', 127,
     ("[ERROR] libcivetweb.so.1: ", "; the Debian package libcivetweb1 is needed")),
    ('print("listing"); UsbHid.listDevices();', 127,
     ("[ERROR] libhidapi-libusb.so.0: ", "; the Debian package libhidapi-libusb0 is needed")),
]


@pytest.mark.parametrize("script, rc, said", MISSING)
def test_without_the_web_and_hid_libraries_only_their_first_use_ends_the_program(script, rc, said):
    r = without(["libcivetweb.so.1", "libhidapi-libusb.so.0"], script)
    if r.returncode == 99 or "unshare" in r.stderr:
        pytest.skip("no private mount namespace here: " + r.stderr)
    assert r.returncode == rc, r.stdout + r.stderr
    if said:
        last = r.stderr.strip().splitlines()[-1]
        assert last.startswith(said[0]) and last.endswith(said[1]), r.stderr
        assert "(boot:0)> " in r.stdout, r.stdout  # it ran until then
    else:
        assert "(boot:0)> up" in r.stdout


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
    assert [f for f in files if any(f.startswith(l) for l in NEVER)] == []
