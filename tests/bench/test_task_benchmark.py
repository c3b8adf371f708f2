"""bench_tasks times tasks that really ran, and fails when one did not."""
import json
import os
import subprocess
import tempfile

from tavexrun import TAVEX

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(TAVEX))), "bench", "js", "bench_tasks")


def run(*flags, env=None):
    return subprocess.run([BENCH, "--benchmark_format=json", "--benchmark_filter=TaskLifecycle_tavex/100/"]
                          + list(flags), capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, **(env or {})))


def test_every_repetition_runs_its_tasks_and_removes_its_scripts():
    with tempfile.TemporaryDirectory() as tmp:
        r = run("--benchmark_repetitions=3", "--benchmark_min_time=0.01", env={"TMPDIR": tmp})
        assert r.returncode == 0, r.stderr[-2000:]
        assert "No such file" not in r.stderr
        runs = [b for b in json.loads(r.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
        assert len(runs) == 3
        assert not any(b.get("error_occurred") for b in runs)
        assert os.listdir(tmp) == []


def test_a_task_that_cannot_start_is_an_error_and_the_exit_status_says_so():
    with tempfile.TemporaryDirectory() as tmp:
        r = run("--benchmark_min_time=0.01", env={"TMPDIR": os.path.join(tmp, "missing")})
    assert r.returncode == 1
    runs = json.loads(r.stdout)["benchmarks"]
    assert runs and all(b.get("error_occurred") for b in runs)
    assert "script file could not be written" in runs[0]["error_message"]
