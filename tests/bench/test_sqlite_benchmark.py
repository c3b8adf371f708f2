"""The SQLite benchmark against Python, run short: both sides insert every
row they are given and time their own loop; a side that did not gives no
figure. No figure is checked."""
import json
import os
import subprocess

from tavexrun import TAVEX

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))


def run(env=None):
    r = subprocess.run([os.path.join(BUILD, "bench", "io", "bench_sqlite_exec"), "--benchmark_format=json",
                        "--benchmark_filter=VsPython"], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, TAVEX_SQLITE_ROWS="300", TAVEX_SQLITE_ROUNDS="1", **(env or {})))
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout)
    return out["benchmarks"], out["context"]


def test_both_sides_insert_every_row_and_time_it():
    runs, context = run()
    assert [b["name"].split("/iterations")[0] for b in runs] == [
        "BM_ExecSQLPerRowVsPython/text:%d" % k for k in range(3)]
    for b in runs:
        assert not b.get("error_occurred"), b.get("error_message")
        assert b["rows"] == 300
        assert b["tavex_ms"] >= 0 and b["python_ms"] > 0
    assert context["peer python3"].startswith("3.")


def test_a_side_that_inserts_nothing_gives_no_figure():
    runs, _ = run(env={"TAVEX_BIN": "/bin/true"})
    for b in runs:
        assert b.get("error_occurred")
        assert b["error_message"] == "a side did not insert every row"
        assert "python_over_tavex" not in b
