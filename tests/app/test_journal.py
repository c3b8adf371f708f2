"""Lines to the journal at their priority. Under systemd the standard
streams are a stream to journald, named by JOURNAL_STREAM ("device:inode");
the tests make a file that stream: both standard streams write into it, as
into journald's socket, and JOURNAL_STREAM names it. Errors reached the
journal at priority info with the terminal's colour codes in them."""
import os
import re
import subprocess
import tempfile

import pytest

from tavexrun import TAVEX, emulated, write_file

THROWS = 'print("hello");\nfunction f() { throw new Error("boom"); }\nf();\n'


def run(folder, args, journal="same"):
    """The program's output, both streams into one file; JOURNAL_STREAM
    names that file ("same"), another one ("other") or nothing (None)."""
    out_path = os.path.join(folder, "journal.txt")
    other = os.path.join(folder, "other.txt")
    open(other, "w").close()
    env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
    with open(out_path, "wb") as out:
        if journal:
            st = os.stat(out_path if journal == "same" else other)
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        r = subprocess.run(emulated([TAVEX] + args), cwd=folder, stdout=out, stderr=out, env=env, timeout=60)
    return r.returncode, open(out_path, "rb").read().decode()


@pytest.mark.parametrize("files, args, status, want", [
    # A script's uncaught error, its stack under it, beside a print.
    ({"boot.js": THROWS}, ["-f", "boot.js"], 1,
     ["<6>(boot:0)> hello", "<3>Task 0 [boot] unexpected end: Error: boom", "<3>    at f (boot.js:2)",
      "<6>No running task, ending."]),
    # A boot script that is missing: the program's own error lines.
    ({}, ["-f", "missing.js"], 1,
     ["<3>[ERROR] opening file [missing.js]: No such file or directory", "<3>[ERROR] Cannot start, [missing.js] not valid."]),
    # A -d folder that cannot be entered ends the program before any script.
    ({"boot.js": 'print("ran");'}, ["-d", "/nonexistent", "-f", "boot.js"], 1,
     ["<3>[ERROR] could not change to workdir [/nonexistent]: No such file or directory"]),
    # A script's own line that looks like a prefix stays at info.
    ({"boot.js": 'print("<3>not mine");'}, ["-f", "boot.js"], 0, ["<6>(boot:0)> <3>not mine"]),
    # A task's console line goes by its words: a receiver that cannot be
    # opened (it was at info), a script's own warning.
    ({"boot.js": 'Soapy.makeDevice({query: "driver=nothere"});\nprint("Warning: low");\n'
                 'rename("a:b");\nprint("fine");'}, ["-f", "boot.js"], 0,
     ["<3>(boot:0)> Error : Soapy device [query=driver=nothere] cannot be opened.", "<4>(boot:0)> Warning: low",
      "<6>(a:b:0)> fine"]),
])
def test_each_line_has_its_priority_and_no_colour_codes(files, args, status, want):
    with tempfile.TemporaryDirectory() as d:
        for name, text in files.items():
            write_file(d, name, text)
        rc, text = run(d, args)
    lines = text.split("\n")
    assert lines[-1] == "", text  # ends with a whole line
    for line in want:
        assert line in lines, text
    assert "\33" not in text, text
    # Every line is marked once, blank ones too.
    assert all(re.match(r"<[2-6]>(?!<[2-6]>)", line) for line in lines[:-1]), text
    assert rc == status


def test_a_long_line_is_marked_once_however_the_buffer_cuts_it():
    """Standard output is buffered: a line longer than the buffer reaches the
    stream in pieces, and only its start is marked."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", 'var s = ""; for (var i = 0; i < 3000; i++) s += "abcdefgh";\n'
                   'print(s); print("[ERROR] " + s);')
        rc, text = run(d, ["-f", "boot.js"])
    assert rc == 0
    assert "<6>(boot:0)> " + "abcdefgh" * 3000 + "\n" in text
    assert "<3>(boot:0)> [ERROR] " + "abcdefgh" * 3000 + "\n" in text


@pytest.mark.parametrize("journal", [None, "other"])
def test_a_terminal_or_a_file_gets_the_lines_as_they_were(journal):
    """Without JOURNAL_STREAM, or when it names another stream than the
    program's (a job that sent its output to a file), nothing changes."""
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", THROWS)
        rc, text = run(d, ["-d", "/nonexistent", "-f", "boot.js"], journal=journal)
        assert rc == 1
        assert text.endswith("\33[43m[ERROR]\33[0m could not change to workdir [/nonexistent]: "
                             "No such file or directory\n"), text
        rc, text = run(d, ["-f", "boot.js"], journal=journal)
    assert rc == 1
    assert "\nTask 0 [boot] unexpected end: Error: boom\n    at f (boot.js:2)\n" in text, text
    assert not re.search(r"(?m)^<\d>", text), text
