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

CASES = [("bench_adsb_chain", "ADSBExample/loaded:0", "dump1090-mutability", "tavex_aircraft", 6, ["peer"],
          "TAVEX_ADSB_PEER"),
         ("bench_ais_chain", "AISExample/loaded:0", "direwolf", "tavex_vessels", 4, ["peer_chain", "peer_ready"],
          "TAVEX_ATEST")]
IDS = [c[1].split("/")[0] for c in CASES]
# The programs of the peers; one that this Debian release lacks leaves its
# cases skipped (Debian 13 has no dump1090-mutability).
PEERS = {"dump1090-mutability": "/usr/bin/dump1090-mutability", "direwolf": "/usr/bin/atest"}


def need_peer(peer):
    if not os.access(PEERS[peer], os.X_OK):
        pytest.skip("%s is not installed" % peer)


def run(program, case, tmp, env=None):
    r = subprocess.run([os.path.join(BUILD, "bench", "examples", program), "--benchmark_format=json",
                        "--benchmark_filter=" + case], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, TMPDIR=tmp, TAVEX_EXAMPLE_SECONDS="3", TAVEX_EXAMPLE_ROUNDS="1",
                                **(env or {})))
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout)
    [b] = out["benchmarks"]
    return b, out["context"]


@pytest.mark.parametrize("program,case,peer,found,sent,peers,override", CASES, ids=IDS)
def test_times_the_example_and_its_peers(program, case, peer, found, sent, peers, override):
    need_peer(peer)
    with tempfile.TemporaryDirectory() as tmp:
        b, context = run(program, case, tmp)
        assert os.listdir(tmp) == []
    assert not b.get("error_occurred"), b.get("error_message")
    assert b[found] == sent
    assert b["busy_loops"] == 0
    # One short round each: under load an empty script's start can cost more
    # than the example's run, so the figures are only there, not ordered.
    assert b["tavex_cpu_s"] > 0 and b["start_cpu_s"] > 0
    for p in peers:
        assert b[p + "_cpu_s"] > 0
        assert b[p + "_over_tavex"] == pytest.approx(b[p + "_cpu_s"] / b["tavex_cpu_s"])
        assert b[p + ("_frames" if "ais" in program else "_aircraft")] > 0
    assert context["peer " + peer] not in ("", "(not installed)")


@pytest.mark.parametrize("program,case,peer,found,sent,peers,override", CASES, ids=IDS)
def test_an_example_that_fails_gives_no_figure(program, case, peer, found, sent, peers, override):
    need_peer(peer)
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
    assert b["error_message"] == "a run failed: tavex"
    assert "tavex_cpu_s" not in b


@pytest.mark.parametrize("program,case,peer,found,sent,peers,override", CASES, ids=IDS)
def test_a_peer_that_finds_nothing_gives_no_ratio(program, case, peer, found, sent, peers, override):
    # A stand-in for the peer that reads all it is given and says nothing.
    with tempfile.TemporaryDirectory() as tmp:
        mute = os.path.join(tmp, "mute-peer")
        with open(mute, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\n")
        os.chmod(mute, 0o755)
        b, _ = run(program, case, tmp, env={override: mute})
        os.remove(mute)
        assert os.listdir(tmp) == []
    assert b.get("error_occurred")
    assert "found 0" in b["error_message"] and "did not do the job" in b["error_message"]
    assert not any(k.endswith("_over_tavex") for k in b)
