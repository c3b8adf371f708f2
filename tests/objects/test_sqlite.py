"""Class SQLite: shared connections across tasks, rows as texts, and the same
contents and error texts as Python's sqlite3 module."""
import json
import os
import sqlite3

from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def run(script, folder, **kw):
    return run_ok(PRELUDE + script, folder=str(folder), **kw)


def test_two_tasks_share_one_file_and_python_reads_it(tmp_path):
    r = run("""
        var db = new SQLite("main");
        out(db.open("shared.db"));
        out(db.execSQL("CREATE TABLE t(id INTEGER, name TEXT, note TEXT);"));
        out(db.hasError());
        var t = createTask("other.js");
        waitTask(t);
        out(db.execSQL("SELECT * FROM t ORDER BY id;"));
        out(db.close());
        out(db.execSQL("SELECT 1;"));
    """, tmp_path, files={"other.js": """
        var o = new SQLite("other");
        o.open("shared.db");
        o.execSQL("INSERT INTO t VALUES (5, 'five', NULL); INSERT INTO t VALUES (7, 'seven', 'x');");
    """})
    v = values(r)
    assert v[:3] == [True, [], False]
    assert v[3] == [{"id": "5", "name": "five", "note": "nullptr"}, {"id": "7", "name": "seven", "note": "x"}]
    assert v[4:] == [True, False]
    # Keys in column order.
    assert r.lines()[3].startswith('[{"id":"5","name":"five","note"')
    con = sqlite3.connect(str(tmp_path / "shared.db"))
    assert con.execute("SELECT * FROM t ORDER BY id").fetchall() == [(5, "five", None), (7, "seven", "x")]
    con.close()


BAD = ["SELEC 1;", "SELECT * FROM nowhere;", "CREATE TABLE u(a PRIMARY KEY); INSERT INTO u VALUES(1); "
       "INSERT INTO u VALUES(1);", "SELECT nosuchcol FROM u;"]


def test_error_texts_equal_pythons(tmp_path):
    expected = []
    con = sqlite3.connect(str(tmp_path / "py.db"))
    for sql in BAD:
        try:
            con.executescript(sql)
            expected.append(None)
        except sqlite3.Error as e:
            expected.append(str(e))
    con.close()
    r = run("""
        var db = new SQLite("e");
        out(db.getLastErrorMsg());
        db.open("tavex.db");
        %s.forEach(function (sql) {
            out([db.execSQL(sql), db.hasError(), db.getLastErrorMsg()]);
        });
        out([db.execSQL("SELECT 1 AS one;"), db.hasError(), db.getLastErrorMsg()]);
    """ % json.dumps(BAD), tmp_path)
    v = values(r)
    assert v[0] == ""
    assert v[1:5] == [[False, True, e] for e in expected]
    assert v[5] == [[{"one": "1"}], False, ""]


def test_names_missing_folders_and_objects_without_a_database(tmp_path):
    r = run("""
        var a = new SQLite("a"), b = new SQLite("b");
        out([a.open("x.db"), b.open("./x.db")]);
        a.execSQL("CREATE TABLE t(v);");
        out(b.execSQL("SELECT name FROM sqlite_master;"));
        var c = new SQLite("c");
        out(c.close());
        out(c.open("no/such/folder/y.db"));
        out([c.execSQL("SELECT 1;"), c.hasError()]);
        var bare = new SQLite();
        out([bare.open("z.db"), bare.close(), bare.execSQL("SELECT 1"), bare.hasError(), bare.getLastErrorMsg()]);
        err(function () { a.execSQL(5); });
        err(function () { a.open({}); });
    """, tmp_path)
    v = values(r)
    # "./x.db" is a name of its own: a second connection to the same file, which
    # sees the table once it is committed.
    assert v[0] == [True, True]
    assert v[1] == [{"name": "t"}]
    assert v[2:5] == [True, False, [False, False]]
    assert v[5] == [False, False, None, None, None]
    assert v[6].startswith("ERR:TypeError") and v[7].startswith("ERR:TypeError")
    assert ("bool JSQLite::open(const char*)() error opening Db: no/such/folder/y.db, error: unable to open "
            "database file\n") in r.err


def test_an_unclosed_database_is_released_with_its_last_user(tmp_path):
    # One task ends without close; the boot task drops its object to the
    # collector. Meanwhile the process still runs: it holds no descriptor on
    # either file, while a third, still open, stays held.
    import subprocess
    import textwrap
    from tavexrun import TAVEX, wait_until
    (tmp_path / "user.js").write_text("var db = new SQLite('u'); db.open('ended.db'); db.execSQL('CREATE TABLE t(a);');")
    (tmp_path / "boot.js").write_text(textwrap.dedent("""
        var t = createTask("user.js");
        waitTask(t);
        var d = new SQLite("d");
        d.open("collected.db");
        d.execSQL("CREATE TABLE t(a);");
        d = null;
        Duktape.gc(); Duktape.gc();
        var k = new SQLite("k");
        k.open("kept.db");
        k.execSQL("CREATE TABLE t(a);");
        print("ready");
        while (IO.getfsize("go") == 0) sleep(20);
    """))
    proc = subprocess.Popen([TAVEX, "-f", "boot.js"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        while "ready" not in line:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
        fd_dir = "/proc/%d/fd" % proc.pid
        held = set()
        for fd in os.listdir(fd_dir):
            try:
                held.add(os.path.basename(os.readlink(os.path.join(fd_dir, fd))))
            except OSError:
                pass
        assert "kept.db" in held
        assert "ended.db" not in held and "collected.db" not in held
    finally:
        (tmp_path / "go").write_text("1")
        proc.communicate(timeout=20)


ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, hex(zeroblob(5000)) AS pad FROM c;"


def test_endless_statements_end_by_heap_limit_or_kill(tmp_path):
    # A result beyond a task's heap is the engine's RangeError, and the
    # connection goes on; a killed task's running statement is interrupted,
    # and so is its wait for a statement of another task on the same file.
    r = run("""
        var db = new SQLite("big");
        db.open("e.db");
        err(function () { db.execSQL(%s); });
        out(db.execSQL("SELECT 2 AS two;"));
        var a = createTask("endless.js");
        while (IO.getfsize("started") == 0) sleep(10);
        var b = createTask("waiter.js");
        while (IO.getfsize("waiting") == 0) sleep(10);
        System.kill(b);
        waitTask(b);
        System.kill(a);
        waitTask(a);
        out(db.execSQL("SELECT 3 AS three;"));
    """ % json.dumps(ENDLESS), tmp_path, files={
        "endless.js": "var d = new SQLite('a'); d.open('e.db'); IO.fwrite('started', '1');"
                      "d.execSQL(\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                      "SELECT count(*) FROM c;\"); print('not interrupted');",
        "waiter.js": "var d = new SQLite('b'); d.open('e.db'); IO.fwrite('waiting', '1');"
                     "d.execSQL('SELECT 1;'); print('not stopped');",
    })
    v = values(r)
    assert v[0].startswith("ERR:RangeError")
    assert v[1:] == [[{"two": "2"}], [{"three": "3"}]]
    assert "not interrupted" not in r.out and "not stopped" not in r.out


# Rows that stay within the native cap (a task's heap) but not within what
# is left of the heap once they become script objects.
HEAP_FILLING = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150000) "
                "SELECT x, printf('%0100d', x) AS v FROM c;")


def test_rows_that_overflow_the_heap_leave_no_native_copy(tmp_path):
    # Each call fails with the engine's RangeError; the rows collected for it
    # are freed, so the process does not grow call after call (the leak
    # checker of the address-sanitizer build sees the same).
    r = run("""
        function rssKiB() { return +/VmRSS:\\s*(\\d+)/.exec(IO.fread("/proc/self/status"))[1]; }
        var db = new SQLite("fill");
        db.open(":memory:");
        var sizes = [];
        for (var i = 0; i < 3; i++) {
            err(function () { db.execSQL(%s); });
            sizes.push(rssKiB());
        }
        out(sizes[2] - sizes[0]);
        out(db.execSQL("SELECT 1 AS one;"));
    """ % json.dumps(HEAP_FILLING), tmp_path, timeout=300)
    v = values(r)
    assert v[:3] == ["ERR:Error:alloc failed"] * 3, v[:3]
    # Two leaked copies would be some 80 MB. The address-sanitizer build keeps
    # freed memory in quarantine; its leak checker at exit does this part.
    if "LSAN_OPTIONS" not in os.environ:
        assert v[3] < 40 * 1024, v[3]
    assert v[4] == [{"one": "1"}]


def test_repeated_statements_follow_schema_changes_errors_and_reopening(tmp_path):
    # The same texts again and again, as a per-row loop gives them: each run
    # sees the table as it is then, fails as a first run would, and a closed
    # and reopened database starts from nothing kept.
    r = run("""
        var db = new SQLite("r");
        db.open("r.db");
        db.execSQL("CREATE TABLE t(a UNIQUE, b);");
        var ins = "INSERT INTO t VALUES (1, 'x');", sel = "SELECT * FROM t;";
        out([db.execSQL(ins), db.execSQL(ins), db.getLastErrorMsg(), db.execSQL(ins), db.hasError()]);
        out(db.execSQL(sel));
        db.execSQL("ALTER TABLE t ADD COLUMN c DEFAULT 'z';");
        out(db.execSQL(sel));
        db.execSQL("DROP TABLE t;");
        out([db.execSQL(sel), db.getLastErrorMsg(), db.execSQL(ins), db.getLastErrorMsg()]);
        db.execSQL("CREATE TABLE t(a, b);");
        out([db.execSQL(ins), db.execSQL(ins), db.execSQL(sel)]);
        out(db.close());
        out(db.execSQL(sel));
        out(db.open("r.db"));
        out(db.execSQL(sel).length);
        var other = new SQLite("o");
        other.open("other.db");
        other.execSQL("CREATE TABLE t(v);");
        out([other.execSQL(sel), other.execSQL(ins), other.getLastErrorMsg()]);
    """, tmp_path)
    v = values(r)
    assert v[0] == [[], False, "UNIQUE constraint failed: t.a", False, True]
    assert v[1] == [{"a": "1", "b": "x"}]
    assert v[2] == [{"a": "1", "b": "x", "c": "z"}]
    assert v[3] == [False, "no such table: t", False, "no such table: t"]
    assert v[4] == [[], [], [{"a": "1", "b": "x"}, {"a": "1", "b": "x"}]]
    assert v[5:9] == [True, False, True, 2]
    assert v[9] == [[], False, "table t has 1 columns but 2 values were supplied"]
