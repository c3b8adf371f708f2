"""The peer comparison scripts, run small from the build folder: each names
its peers' versions and prints a ratio, does the job it claims on both sides
and leaves no temporary files. No figure is checked."""
import os
import re
import subprocess
import sys
import tempfile

import pytest

from tavexrun import TAVEX

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
sys.path.insert(0, BENCH)
import ratios  # noqa: E402


def script(path, *args, timeout=600):
    """Runs bench/<path> from the build folder with a private TMPDIR; the
    output, after checking that the script succeeded and left nothing there."""
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run(["/usr/bin/python3", os.path.join(BENCH, path)] + list(args), cwd=BUILD,
                           capture_output=True, text=True, timeout=timeout, env=dict(os.environ, TMPDIR=tmp))
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
        assert os.listdir(tmp) == []
    assert r.stdout.startswith("peers: "), r.stdout[:300]
    return r.stdout


def test_pass_comparison_leaves_no_folder_and_names_skyfield():
    out = script("orbit/passes_vs_skyfield.py", "--count", "8", "--sample", "4")
    assert re.match(r"peers: skyfield \d", out)
    assert "ratio: tavex is" in out


def test_iq_file_comparison_runs_sox_without_dither_on_unclipped_samples():
    # The script ends with an error when sox reports clipped samples.
    out = script("radio/iq_files.py", "0.004")
    assert re.search(r"^CF32 -> CS16 file .* sox -D .*\d\.\d\d$", out, re.M)
    assert re.search(r"^CS16 -> CF32 read .* numpy .*\d\.\d\d$", out, re.M)


def test_afsk_comparison_decodes_frames_on_every_side():
    out = script("dsp/afsk_realtime.py")
    frames = dict(re.findall(r"^(tavex|multimon-ng|atest) +(\d+) ", out, re.M))
    assert set(frames) == {"tavex", "multimon-ng", "atest"}
    # Each side ends with checked frames, not bare bits.
    assert all(0 < int(n) <= 200 for n in frames.values()), frames
    assert "speed tavex/atest: " in out


@pytest.mark.parametrize("path,args,ratio", [
    ("io/sqlite_vs_cli.py", ["--rows", "300", "--repeat", "1"], "ratio tavex/tool time: "),
    ("io/http_vs_curl.py", ["--count", "20", "--repeat", "1"], "ratio tavex/curl time: "),
    ("gfx/gif_file_peer.py", [], "speed tavex/pillow: "),
])
def test_peer_script_prints_a_ratio(path, args, ratio):
    assert ratio in script(path, *args)


def test_ratios_pairs_runs_of_a_benchmark_program_with_their_peers():
    out = script(os.path.join("ratios.py"), "bench/radio/bench_rtl_convert", "--passes", "1", "--repetitions", "1",
                 "--benchmark_min_time=0.01")
    assert re.search(r"^peers: .*glibc \d", out, re.M)
    assert re.search(r"^BM_RtlConvert_tavex +memcpy .* \d+\.\d\d$", out, re.M)


@pytest.mark.parametrize("names,expected", [
    # The same arguments; a timing part of the name does not count.
    (["BM_Fir_tavex/256/real_time", "BM_Fir_liquid/256", "BM_Fir_liquid/512"],
     [("BM_Fir_tavex/256/real_time", "BM_Fir_liquid/256", "liquid")]),
    # A peer without arguments serves every tavex argument; words after the peer's must match.
    (["BM_QPSK_tavex_modulate/65536", "BM_QPSK_liquid_modulate", "BM_QPSK_liquid_demodulate",
      "BM_GMSK_liquid_modulate"],
     [("BM_QPSK_tavex_modulate/65536", "BM_QPSK_liquid_modulate", "liquid")]),
    # Same arguments win over none; several peers of one run.
    (["BM_S_tavex/1/2400/process_time/real_time", "BM_S_liquidpfb/1/2400", "BM_S_liquidddc/1/2400",
      "BM_S_liquidddc"],
     [("BM_S_tavex/1/2400/process_time/real_time", "BM_S_liquidddc/1/2400", "liquidddc"),
      ("BM_S_tavex/1/2400/process_time/real_time", "BM_S_liquidpfb/1/2400", "liquidpfb")]),
    # Threads are arguments; no tavex run, no pair.
    (["BM_W_tavex/4/threads:4", "BM_W_py/4/threads:1"], []),
    (["BM_A_liquid/1", "BM_B_liquid/1"], []),
])
def test_ratio_pairs(names, expected):
    assert ratios.pairs(names) == expected
