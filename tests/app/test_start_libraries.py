"""What the program maps at start: the libraries behind file transfers,
archives, sound files, SFTP, ZeroMQ, MQTT and SQLite (and the forty they pull in)
are opened when a script first needs one, not on every start; the settings
file is read without an INI library and the ICU behind it."""
import tempfile

import pytest

from tavexrun import program_with_conf, run_script

LATE = ["libcurl.so", "libarchive.so", "libsndfile.so", "libssh2.so", "libzmq.so", "libmosquitto.so", "libsqlite3.so",
        "libssl.so", "libcrypto.so", "libgnutls.so", "libicui18n.so", "libxml2.so", "libFLAC.so"]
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
]


@pytest.mark.parametrize("script, said, library", FIRST_USES)
def test_a_library_opens_on_first_use(script, said, library):
    r = run_script(script, env={"LD_DEBUG": "files"})
    assert r.rc == 0 and "(boot:0)> %s\n" % said in r.out, r.out
    files = loaded(r.err)
    assert any(f.startswith(library) for f in files), files
    assert not any(f.startswith("libcurl.so") for f in files), files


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
