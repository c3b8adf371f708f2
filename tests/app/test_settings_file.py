"""conf/tavex.conf.example against what the program reads, and what the
program says of settings it does not know."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from namespaces import network_namespaces_missing
from tavexrun import TAVEX, emulated, free_port, program_with_conf, write_file

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(ROOT, "conf", "tavex.conf.example")
PRODUCT_DIRS = ["app", "base", "dsp", "radio", "decoders", "orbit", "io", "fsm", "gfx", "js", "objects", "plugins",
                "system"]


def example_settings():
    """{(section, key): default text} of the example's key lines, commented
    or (the web root, kept as without the file) not."""
    found, section = {}, None
    for line in open(EXAMPLE):
        m = re.match(r"\[(\w+)\]\s*$", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"(?:# )?(\w+) =\s*(.*?)\s*$", line)
        if m:
            found[(section, m.group(1))] = m.group(2)
    return found


def settings_in_sources():
    """(section, key) pairs the product's sources read from the file."""
    pairs = set()
    for d in PRODUCT_DIRS:
        for base, _, files in os.walk(os.path.join(ROOT, d)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                text = open(os.path.join(base, name), encoding="utf-8", errors="replace").read()
                pairs |= set(re.findall(r'\b(?:getInt|get)\(\s*"(\w+)",\s*"(\w+)"', text))
                # Keys read through a section or key given by the caller.
                for section in re.findall(r'loadUploadCapBytes\([^,]+,\s*"(\w+)"', text):
                    pairs.add((section, "max_upload_mib"))
                for keys, section in re.findall(
                        r'for \(const char\* key : \{([^}]*)\}\)\s*\{[^}]*?settings\(\)\.get\("(\w+)", key\)', text):
                    pairs |= {(section, k) for k in re.findall(r'"(\w+)"', keys)}
    return pairs


def test_the_example_lists_every_setting_the_program_reads_and_no_other():
    read = settings_in_sources()
    listed = set(example_settings())
    assert read, "no settings found in the sources"
    assert read - listed == set(), "read but not in the example"
    assert listed - read == set(), "in the example but never read"


def run_with_conf(conf, extra=(), boot='print("ran");'):
    """Web mode listens on the port of the settings (8080 or 9000 here): in
    a network namespace of its own where one can be made, so that a program
    of another test on that port cannot fail it."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "bin/conf/tavex.conf", conf)
        write_file(d, "boot.js", boot)
        program = os.path.join(d, "bin", "tavex")
        shutil.copy(TAVEX, program)
        cmd = [program, "-f", "boot.js"] + list(extra)
        if "-w" in extra and network_namespaces_missing() is None:
            # The shell execs the program itself: on a cross build, its emulator.
            cmd = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + emulated(cmd)
        return subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=60)


def test_a_warning_names_the_settings_where_the_conf_link_leads():
    """As installed, conf/ beside the program is a link to /etc/tavex: the
    warnings named the file under the program's folder, not where an admin
    edits it."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "etc/tavex/tavex.conf", "[http_server]\nport 9000\n")
        os.makedirs(os.path.join(d, "lib"))
        os.symlink("../etc/tavex", os.path.join(d, "lib", "conf"))
        write_file(d, "boot.js", 'print("ran");')
        program = os.path.join(d, "lib", "tavex")
        shutil.copy(TAVEX, program)
        r = subprocess.run([program, "-f", "boot.js", "-w", "-p", str(free_port())], cwd=d, capture_output=True,
                           text=True, timeout=60)
        real = os.path.realpath(os.path.join(d, "etc", "tavex", "tavex.conf"))
    assert r.returncode == 0, r.stderr
    warnings = [l for l in r.stderr.splitlines() if "[Warning]" in l]
    assert len(warnings) == 1 and real + ": line 2 has no '='" in warnings[0], r.stderr


def test_the_example_with_every_default_written_out_changes_nothing():
    # Each key with its default set, as a user who removes every '#' gets it.
    conf = re.sub(r"(?m)^# (\w+ =.*\S)\s*$", r"\1", open(EXAMPLE).read())
    r = run_with_conf(conf)
    assert r.returncode == 0, r.stderr
    assert "(boot:0)> ran" in r.stdout
    assert "[Warning]" not in r.stderr, r.stderr



def test_the_example_as_shipped_keeps_the_web_root_of_no_file():
    """Installed as tavex.conf (the package's settings), a file that only
    named its section moved web mode's root from /opt/kestro/web to
    /scripts/."""
    port = free_port()
    conf = open(EXAMPLE).read().replace("# port = 8080", "port = %d" % port)
    # The root is said when the server starts, at the first publication.
    r = run_with_conf(conf, ["-w"], boot='new WebServer().addWS("/ws", "t");')
    assert r.returncode == 0, r.stderr
    assert "[INFO] WebServer root in : /opt/kestro/web\n" in r.stdout, r.stdout


def test_an_unknown_setting_names_the_sample_where_it_lies():
    """A build's program names the source tree's conf/tavex.conf.example,
    by a path that leads to it (as the installed one names share/tavex's):
    here the build's program linked into a copy of the two trees' places."""
    rel = os.path.relpath(EXAMPLE, os.path.dirname(TAVEX)).split(os.sep)
    ups = rel.count("..")
    with tempfile.TemporaryDirectory() as d:
        bindir = os.path.join(d, *["b%d" % i for i in range(ups - 1)])  # the program goes in bin/
        write_file(d, os.path.join(*rel[ups:]), open(EXAMPLE).read())
        program = program_with_conf(bindir, "[queues]\nbogus = 1\n")
        bare = program_with_conf(os.path.join(d, "elsewhere", *["e"] * ups), "[queues]\nbogus = 1\n")
        write_file(d, "boot.js", 'print("ran");')
        runs = [subprocess.run(emulated([p, "-f", "boot.js"]), cwd=d, capture_output=True, text=True, timeout=60)
                for p in (program, bare)]
        sample = os.path.realpath(os.path.join(d, *rel[ups:]))
    assert all(r.returncode == 0 for r in runs), runs
    assert "unknown setting queues/bogus, ignored (%s lists the settings)\n" % sample in runs[0].stderr
    # A program with no sample near it says where one is.
    assert ("unknown setting queues/bogus, ignored (tavex.conf.example, in /usr/share/tavex or conf/ of the "
            "source tree, lists the settings)\n") in runs[1].stderr, runs[1].stderr


# Web mode, which reads the web server's settings.
@pytest.mark.parametrize("conf, said", [
    # A port under the section name users guess first.
    ("[web]\nport = 9000\nhome = /www\n", ["unknown section [web], ignored"]),
    ("[http_server]\nprot = 9000\n", ["unknown setting http_server/prot, ignored"]),
    ("[HTTP_Server]\nPort = 9000\n", []),
    ("[http_server]\nport = eighty\n", ["http_server/port [eighty] is not a whole number of TCP port from 1 to 65535"]),
    # A forgotten '=' (the reader would drop the line), named by its number;
    # comments, blank lines and headers are not.
    ("# web\n\n[http_server]\n  ; port\nport 9000\nhome = /www\r\nport:9001\r\n",
     ["tavex.conf: line 5 has no '=' (key = value), ignored", "tavex.conf: line 7 has no '='"]),
    # A key before any section header belongs to none: the reader kept it
    # where nothing reads it, without a word.
    ("port = 9000\n[http_server]\nhome = /www\n", ["tavex.conf: line 1: port comes before any [section], ignored"]),
    ("# settings\n\n  Home\t= /www\r\n[http_server]\nport = 9000\n",
     ["tavex.conf: line 3: Home comes before any [section], ignored"]),
])
def test_settings_the_program_does_not_know_are_named(conf, said):
    r = run_with_conf(conf, ["-w"])
    assert r.returncode == 0, r.stderr
    warnings = [l for l in r.stderr.splitlines() if "[Warning]" in l]
    assert len(warnings) == len(said), r.stderr
    for w, text in zip(warnings, said):
        assert text in w
