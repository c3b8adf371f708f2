"""The SoapySDR driver seen from outside: it opens the test module's devices
like SoapySDRUtil and python3-soapysdr do, and its streams and captures equal
a numpy model of the recording the module plays."""
import json
import os
import re
import subprocess

import numpy as np
import pytest

BUILD = os.path.join(os.path.dirname(os.environ.get("TAVEX_BIN", "build/app/tavex")), "..")
TOOL = os.environ.get("TAVEX_SOAPY_TOOL") or os.path.join(BUILD, "tests", "radio", "soapy_tool")
os.environ.setdefault("SOAPY_SDR_PLUGIN_PATH", os.path.join(BUILD, "tests", "doubles", "soapy_tavextest"))

# This machine's SoapySDRUtil and python3-soapysdr load the build's test
# module: not one built for another processor (scripts/cross.sh).
NATIVE_TOOLS = pytest.mark.skipif(bool(os.environ.get("TAVEX_EMULATOR")),
                                  reason="this machine's SoapySDR cannot load a module built for another processor")

HEADER = np.dtype([("id", "<i4"), ("length", "<u4"), ("centre", "<i8"), ("rate", "<i8"), ("stamp", "<i8")])


def tool(*args, timeout=60):
    """Runs the tool; its last line of output is JSON."""
    proc = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    assert lines, "tool %s gave no result (rc %d): %s" % (args[0], proc.returncode, proc.stderr[-2000:])
    return proc.returncode, json.loads(lines[-1])


def read_blocks(path):
    """The blocks the tool wrote: (header, CF32 samples) pairs."""
    data = open(path, "rb").read()
    blocks, at = [], 0
    while at < len(data):
        h = np.frombuffer(data, HEADER, 1, at)[0]
        at += HEADER.itemsize
        n = int(h["length"])
        s = np.frombuffer(data, np.complex64, n, at)
        at += 8 * n
        blocks.append((h, s))
    return blocks


def cs16_recording(folder, n, seed=1):
    rec = np.random.default_rng(seed).integers(-32768, 32768, size=2 * n, dtype=np.int16)
    path = os.path.join(folder, "rec16.bin")
    rec.tofile(path)
    return path, rec


def cf32_recording(folder, n, seed=2):
    rec = np.random.default_rng(seed).standard_normal(2 * n).astype(np.float32)
    path = os.path.join(folder, "rec32.bin")
    rec.tofile(path)
    return path, rec.view(np.complex64)


def as_complex(cs16, full_scale):
    f = cs16.astype(np.float32) / np.float32(full_scale)
    return f.view(np.complex64)


def model(rec, start, n):
    """n samples of the looping recording from sample start on."""
    idx = (np.arange(n, dtype=np.int64) + start) % len(rec)
    return rec[idx]


# ---------------------------------------------------------------------------
# What SoapySDRUtil sees

def probe(query):
    out = subprocess.run(["SoapySDRUtil", "--probe=" + query], capture_output=True, text=True,
                         timeout=30).stdout
    return out


def probe_list(out, label):
    """The values of a 'label: ... unit' line as [min, max] pairs (units dropped); [] when absent."""
    m = re.search(r"^\s*" + re.escape(label) + r":(.*)$", out, re.M)
    if not m:
        return []
    items = []
    for pair, single in re.findall(r"\[([^\]]+)\]|(-?[0-9][0-9.e+-]*)", m.group(1)):
        if pair:
            a, b = (float(v) for v in pair.split(","))
            items.append([a, b])
        else:
            items.append([float(single), float(single)])
    return items


PROBE_CASES = [
    "hwkey=alpha,serial=A1,freq_ranges=24e6:1766e6,rate_ranges=250e3:3.2e6,gain=0:49.6",
    "hwkey=beta,boardSerial=B22,freq_ranges=1e6:2e9;2.1e9:3e9,bw_ranges=1e6:1e6;5e6:5e6,gain_mode=0",
    "hwkey=gamma,boardSerial=G1,serial=G2,rate_ranges=2.4e6:2.4e6;1e6:1.5e6,gain=-5:30",
    "hwkey=delta,rate_ranges=none,freq_ranges=2.4e9:2.5e9;1.2e9:1.3e9",
]


@NATIVE_TOOLS
@pytest.mark.parametrize("args", PROBE_CASES)
def test_key_channels_and_ranges_equal_what_soapysdrutil_probes(args):
    query = "driver=tavextest," + args
    rc, info = tool("info", query)
    assert rc == 0
    out = probe(query)

    hardware = re.search(r"^\s*hardware=(.*)$", out, re.M).group(1)
    serials = dict(re.findall(r"^\s*(serial|boardSerialNumber)=(.*)$", out, re.M))
    serial = serials.get("serial", serials.get("boardSerialNumber", "0001"))
    assert info["key"] == hardware + ":" + serial
    assert info["channels"] == int(re.search(r"Channels: (\d+) Rx", out).group(1))

    def mega(ranges):
        return [v / 1e6 for r in ranges for v in r[:2]]

    def flat(ranges):
        return [v for r in ranges for v in r]

    assert mega(info["freq_ranges"]) == pytest.approx(flat(probe_list(out, "Full freq range")))
    assert mega(info["rate_ranges"]) == pytest.approx(flat(probe_list(out, "Sample rates")))
    assert mega(info["bw_ranges"]) == pytest.approx(flat(probe_list(out, "Filter bandwidths")))
    gain = probe_list(out, "Full gain range")[0]
    assert [info["gain_min"], info["gain_max"]] == pytest.approx(gain)
    assert info["agc_mode"] == ("Supports AGC: YES" in out)
    lows = [r[0] for r in info["freq_ranges"]]
    highs = [r[1] for r in info["freq_ranges"]]
    assert (info["min_rx"], info["max_rx"]) == (min(lows), max(highs))


def test_device_is_released_when_the_process_ends(tmp_path):
    log = tmp_path / "hardware.log"
    rc, info = tool("info", "driver=tavextest,serial=ex,log=%s" % log)
    assert rc == 0 and info["key"] == "tavextest:ex"
    lines = log.read_text().splitlines()
    assert lines[0] == "make" and lines[-1] == "release"
    assert lines.count("release") == 1


# ---------------------------------------------------------------------------
# Streams through a hub port

def stream(tmp_path, query, *args):
    out = tmp_path / "blocks.bin"
    rc, summary = tool("stream", query, "--out", out, *args)
    return rc, summary, read_blocks(out)


def check_stream(blocks, summary, rec, rate, block):
    """The data blocks continue the recording from its start, each full and
    stamped with the time of its first sample; exactly one end marker ends it."""
    data = [(h, s) for h, s in blocks if h["length"] > 0]
    markers = [i for i, (h, _) in enumerate(blocks) if h["length"] == 0]
    assert summary["markers_before_stop"] == 0
    assert summary["markers_after_stop"] == 1
    assert markers == [len(blocks) - 1]
    assert summary["dropped"] == 0
    assert summary["state"] == 0
    position = 0
    first = data[0][0]
    for k, (h, s) in enumerate(data):
        assert h["length"] == block, "block %d" % k
        assert h["rate"] == rate
        assert h["stamp"] - first["stamp"] == position * 1000 // rate
        if k:
            assert h["id"] > data[k - 1][0]["id"]
        np.testing.assert_array_equal(s, model(rec, position, len(s)), err_msg="block %d" % k)
        position += len(s)
    return data


def test_cf32_stream_is_the_recording_bit_exact_in_blocks_of_200_ms(tmp_path):
    path, rec = cf32_recording(str(tmp_path), 300000)
    query = "driver=tavextest,serial=cf,format=CF32,paced=1,rate_ranges=1e6:3.2e6,file=" + path
    rc, summary, blocks = stream(tmp_path, query, "--blocks", 3, "--rate", 2048000, "--centre", 144000000)
    assert rc == 0, summary
    assert summary["block_size"] == 409600
    data = check_stream(blocks, summary, rec, 2048000, 409600)
    assert all(h["centre"] == 144000000 for h, _ in data)


def test_cs16_stream_is_the_recording_over_its_full_scale(tmp_path):
    path, rec = cs16_recording(str(tmp_path), 250000)
    query = "driver=tavextest,serial=cs,format=CS16,full_scale=32767,paced=1,rate_ranges=1e6:3.2e6,file=" + path
    rc, summary, blocks = stream(tmp_path, query, "--blocks", 2, "--rate", 2048000)
    assert rc == 0, summary
    check_stream(blocks, summary, as_complex(rec, 32767), 2048000, 409600)


def test_retune_from_another_thread_stamps_later_blocks(tmp_path):
    path, rec = cf32_recording(str(tmp_path), 100000)
    log = tmp_path / "hardware.log"
    query = ("driver=tavextest,serial=rt,format=CF32,paced=1,rate_ranges=1e6:3.2e6,log=%s,file=%s" % (log, path))
    rc, summary, blocks = stream(tmp_path, query, "--blocks", 4, "--rate", 2048000, "--centre", 100000000,
                                 "--retune-after", 1, "--retune-to", 433000000)
    assert rc == 0, summary
    assert summary["retune_result"] == 1
    data = check_stream(blocks, summary, rec, 2048000, 409600)
    centres = [int(h["centre"]) for h, _ in data]
    assert centres[0] == 100000000
    assert centres[-1] == 433000000
    switch = centres.index(433000000)
    assert set(centres[:switch]) == {100000000} and set(centres[switch:]) == {433000000}
    assert "setFrequency 433000000" in log.read_text().splitlines()


@pytest.mark.parametrize("faults", ["short=2;3;5;30", "timeout=1;4;31", "error=2;6;7;29", "short=3,timeout=5,error=8"])
def test_injected_read_faults_lose_no_sample(tmp_path, faults):
    path, rec = cf32_recording(str(tmp_path), 200000)
    query = "driver=tavextest,serial=flt,format=CF32,paced=1,mtu=16384,rate_ranges=1e6:3.2e6,file=%s,%s" % (path, faults)
    rc, summary, blocks = stream(tmp_path, query, "--blocks", 2, "--rate", 2048000)
    assert rc == 0, summary
    check_stream(blocks, summary, rec, 2048000, 409600)


# ---------------------------------------------------------------------------
# Captures

def soapy_read(query, n):
    """What python3-soapysdr reads from the same module and query."""
    import SoapySDR
    dev = SoapySDR.Device(query)
    stream = dev.setupStream(SoapySDR.SOAPY_SDR_RX, SoapySDR.SOAPY_SDR_CF32, [0])
    dev.activateStream(stream)
    out = np.zeros(n, np.complex64)
    got, tries = 0, 0
    while got < n and tries < 1000:
        tries += 1
        sr = dev.readStream(stream, [out[got:]], n - got, timeoutUs=1000000)
        if sr.ret > 0:
            got += sr.ret
    dev.deactivateStream(stream)
    dev.closeStream(stream)
    del dev
    assert got == n
    return out


@NATIVE_TOOLS
@pytest.mark.parametrize("fmt,faults", [("CF32", ""), ("CS16", ""), ("CS16", "short=1;3,timeout=2,error=4")])
def test_capture_equals_what_python_soapysdr_reads(tmp_path, fmt, faults):
    if fmt == "CF32":
        path, rec = cf32_recording(str(tmp_path), 60000)
    else:
        path, rec = cs16_recording(str(tmp_path), 60000)
    query = "driver=tavextest,serial=cap,mtu=4096,format=%s,file=%s" % (fmt, path)
    if faults:
        query += "," + faults
    n = 150000  # more than the recording: it loops
    out = tmp_path / "capture.bin"
    rc, meta = tool("capture", query, "--samples", n, "--out", out)
    assert rc == 0 and meta["ok"] and meta["length"] == n and meta["state"] == 0
    ours = np.fromfile(out, np.complex64)
    theirs = soapy_read(query, n)
    np.testing.assert_array_equal(ours, theirs)
    expected = rec if fmt == "CF32" else as_complex(rec, 32767)
    np.testing.assert_array_equal(ours, model(expected, 0, n))
