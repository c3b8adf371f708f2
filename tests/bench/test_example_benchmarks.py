"""The example benchmarks, run short: each times the example as users run
it and its peer on the same signal, checks what the example found, names
the peer's version and leaves no files behind; a failing example is an
error, not a figure. No figure is checked."""
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from tavexrun import TAVEX

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")

CASES = [("bench_adsb_chain", "ADSBExample", "dump1090-mutability", "aircraft", 6),
         ("bench_ais_chain", "AISExample", "direwolf", "vessels", 4)]


def run(program, case, tmp, env=None):
    r = subprocess.run([os.path.join(BUILD, "bench", "examples", program), "--benchmark_format=json",
                        "--benchmark_filter=" + case], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, TMPDIR=tmp, TAVEX_EXAMPLE_SECONDS="3", TAVEX_EXAMPLE_ROUNDS="1",
                                **(env or {})))
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout)
    [b] = out["benchmarks"]
    return b, out["context"]


@pytest.mark.parametrize("program,case,peer,found,sent", CASES, ids=[c[1] for c in CASES])
def test_times_the_example_and_its_peer(program, case, peer, found, sent):
    with tempfile.TemporaryDirectory() as tmp:
        b, context = run(program, case, tmp)
        assert os.listdir(tmp) == []
    assert not b.get("error_occurred"), b.get("error_message")
    assert b[found] == sent
    # One short round each: under load an empty script's start can cost more
    # than the example's run, so the figures are only there, not ordered.
    assert b["tavex_cpu_s"] > 0 and b["start_cpu_s"] > 0 and b["peer_cpu_s"] > 0
    assert b["peer_over_tavex"] == pytest.approx(b["peer_cpu_s"] / b["tavex_cpu_s"])
    assert context["peer " + peer] not in ("", "(not installed)")


@pytest.mark.parametrize("program,case,peer,found,sent", CASES, ids=[c[1] for c in CASES])
def test_an_example_that_fails_gives_no_figure(program, case, peer, found, sent):
    name = "adsb" if "ADSB" in case else "ais"
    with tempfile.TemporaryDirectory() as tmp:
        examples = os.path.join(tmp, "examples")
        shutil.copytree(os.path.join(EXAMPLES, name), os.path.join(examples, name))
        with open(os.path.join(examples, name, "boot.js"), "w") as f:
            f.write('throw "no receiver";\n')
        b, _ = run(program, case, tmp, env={"TAVEX_EXAMPLES": examples})
        shutil.rmtree(examples)
        assert os.listdir(tmp) == []
    assert b.get("error_occurred")
    assert b["error_message"] == "a run failed"
    assert "tavex_cpu_s" not in b
