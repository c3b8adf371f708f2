#!/usr/bin/python3
"""10,000 inserts in one transaction through SQLite.execSQL, beside the
sqlite3 command-line tool running the same SQL text on a fresh file.

Neither side counts its process start: the script times the execSQL call
(timestamp(), ms), the tool times the same text, given as one line, with its
own ".timer on" (real time, ms). Each is the best of --repeat runs; both
must hold every row afterwards.

Usage (from the build folder): /usr/bin/python3 ../bench/io/sqlite_vs_cli.py [--tavex PATH] [--rows N]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavex", default=os.path.join(os.getcwd(), "app", "tavex"))
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    benchlib.print_peers(benchlib.package_version("sqlite3"))
    sql = "BEGIN;" + "".join("INSERT INTO t VALUES (%d, 'row text %d');" % (i, i) for i in range(a.rows)) + \
        "COMMIT;"
    best_t, best_c = [], []
    with tempfile.TemporaryDirectory(prefix="tavex-bench-") as d:
        with open(os.path.join(d, "ins.sql"), "w") as f:
            f.write(sql)
        with open(os.path.join(d, "timed.sql"), "w") as f:
            f.write(".timer on\n" + sql + "\n")
        for r in range(a.repeat):
            with open(os.path.join(d, "boot.js"), "w") as f:
                f.write("""
                    var db = new SQLite("b"); db.open("t%d.db");
                    db.execSQL("CREATE TABLE t(id INTEGER, name TEXT);");
                    var sql = IO.fread("ins.sql");
                    var t0 = timestamp();
                    var ok = db.execSQL(sql);
                    print("RESULT " + (timestamp() - t0) + " " + (ok !== false));
                    print("ROWS " + db.execSQL("SELECT count(*) AS n FROM t;")[0].n);
                """ % r)
            out = subprocess.run([a.tavex, "-f", "boot.js"], cwd=d, capture_output=True, text=True).stdout
            line = [l for l in out.splitlines() if "RESULT" in l][0].split()
            assert line[-1] == "true"
            # Each side holds every row before its time counts.
            assert [l for l in out.splitlines() if "ROWS" in l][0].split()[-1] == str(a.rows), out
            best_t.append(float(line[-2]))
            db = os.path.join(d, "c%d.db" % r)
            subprocess.run(["sqlite3", db, "CREATE TABLE t(id INTEGER, name TEXT);"], check=True)
            with open(os.path.join(d, "timed.sql")) as f:
                out = subprocess.run(["sqlite3", db], stdin=f, check=True, capture_output=True, text=True).stdout
            times = re.findall(r"Run Time: real ([0-9.]+)", out)
            assert len(times) == 1, out
            counted = subprocess.run(["sqlite3", db, "SELECT count(*) FROM t;"], check=True, capture_output=True,
                                     text=True).stdout.strip()
            assert counted == str(a.rows), counted
            best_c.append(float(times[0]) * 1000)
    t, c = min(best_t), min(best_c)
    print("tavex execSQL: %.1f ms for %d inserts (best of %d, process start not counted)" % (t, a.rows, a.repeat))
    print("sqlite3 tool:  %.1f ms (best of %d, its .timer: process start not counted)" % (c, a.repeat))
    print("ratio tavex/tool time: %.2f" % (t / c))


if __name__ == "__main__":
    main()
