"""Script module RTLSDR: listing and opening receivers, run by the program
over Debian's librtlsdr (no dongle here) and by its build over the librtlsdr
seam, whose fake devices and call log come from the file TAVEX_RTLSEAM names."""
import json
import os
from pathlib import Path

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, TAKE_JS, run_script, values

SEAMED = os.environ.get("TAVEX_RTLSEAM_BIN") or str(
    Path(os.environ["TAVEX_BIN"]).resolve().parent / "tavex_rtlseam")


def seam_run(tmp_path, devices, script, expect_rc=0, folder=None):
    """Runs script on the seamed program over devices (in folder, when given);
    returns (values, calls)."""
    log = tmp_path / "calls.log"
    config = tmp_path / "seam.json"
    config.write_text(json.dumps({"log": str(log), "devices": devices}))
    r = run_script(OUT_JS + ERR_TEXT_JS + script, program=SEAMED, env={"TAVEX_RTLSEAM": str(config)},
                   folder=folder)
    assert r.rc == expect_rc, r.err
    calls = log.read_text().splitlines() if log.exists() else []
    return values(r), calls, r


def count(calls, device, name):
    return sum(1 for c in calls if c.startswith("%d %s " % (device, name)))


def test_no_dongle_lists_nothing_and_each_failed_open_says_why():
    r = run_script(OUT_JS + """
        out(RTLSDR.list());
        out(RTLSDR.makeDevice({index: 1}));
        out(RTLSDR.makeDevice({serial: "00000001"}));
        out(RTLSDR.makeDevice({index: 0}));
        out(RTLSDR.FLAG_VERSION);
    """)
    assert r.rc == 0, r.err
    assert values(r) == [[], "undefined", "undefined", "undefined", 0.1]
    assert r.err.splitlines() == ["RTLSDR.makeDevice(): no device at index 1 (none attached)",
                                  "RTLSDR.makeDevice(): no device with serial [00000001] (none attached)",
                                  "RTLSDR.makeDevice(): no device at index 0 (indexes count from 1)"]


def test_a_device_that_cannot_be_opened_is_named_with_the_cause(tmp_path):
    v, _, r = seam_run(tmp_path, [{"serial": "A"}, {"serial": "B", "open_fails": True}, {"serial": "C", "tuner": 0}],
                       """
        var a = RTLSDR.makeDevice({index: 1});
        out([a === undefined, RTLSDR.makeDevice({serial: "A"}), RTLSDR.makeDevice({index: 2}),
             RTLSDR.makeDevice({index: 3}), RTLSDR.makeDevice({index: 4})]);
    """)
    assert v == [[False, None, None, None, None]]
    assert [l for l in r.err.splitlines() if l.startswith("RTLSDR.")] == [
        "RTLSDR.makeDevice(): device at index 1 is busy (another program or kernel driver holds it) (3 attached)",
        "RTLSDR.makeDevice(): device at index 2: no access (check its permissions, e.g. a udev rule) (3 attached)",
        "RTLSDR.makeDevice(): device at index 3: its tuner is not known (3 attached)",
        "RTLSDR.makeDevice(): no device at index 4 (3 attached)"]


def test_list_describes_each_readable_device(tmp_path):
    v, _, _ = seam_run(tmp_path, [
        {"manufacturer": "Realtek", "product": "RTL2838UHIDIR", "serial": "A1"},
        {"serial": "skipped", "usb_strings_fail": True},
        {"manufacturer": "Nooelec", "product": "NESDR", "serial": "C3"},
    ], "out(RTLSDR.list());")
    assert v == [[
        {"data_type": "rtlsdr_device", "index": 1, "serial": "A1", "manufacturer": "Realtek",
         "product": "RTL2838UHIDIR"},
        {"data_type": "rtlsdr_device", "index": 3, "serial": "C3", "manufacturer": "Nooelec", "product": "NESDR"},
    ]]


# Tuner type -> tuning limits [MHz]; type 0 is a device without a known tuner.
@pytest.mark.parametrize("tuner,lo,hi", [(1, 52, 2200), (2, 22, 1100), (3, 22, 948.6), (5, 24, 1764), (6, 24, 1764)])
def test_receiver_follows_its_tuner(tmp_path, tuner, lo, hi):
    v, calls, _ = seam_run(tmp_path, [{"serial": "T", "tuner": tuner, "gains": [-10, 0, 496]}], """
        var r = RTLSDR.makeDevice({index: 1});
        out([r instanceof JSRadio, r.getKey(), r.isValid(), r.getChannelCount(), r.hasAGC()]);
        out([r.getMinRxFreq(), r.getMaxRxFreq(), r.getRxCenterFreq(), r.getRxSampleRate()]);
        out([r.getMinGain(), r.getMaxGain(), r.getGain()]);
    """)
    assert v[0] == [True, "RTLSDR:T", True, 1, True]
    middle = (lo * 1e6 + (hi * 1e6 - lo * 1e6) // 2) / 1e6
    assert v[1] == [lo, hi, middle, 1000000]
    assert v[2] == [-1, 49.6, 24.3]
    assert "0 rtlsdr_set_agc_mode 0 = 0" in calls
    assert "0 rtlsdr_set_tuner_gain 243 = 0" in calls


def test_unknown_tuner_gives_nothing_and_closes_the_device(tmp_path):
    v, calls, _ = seam_run(tmp_path, [{"serial": "T", "tuner": 0}], "out(RTLSDR.makeDevice({index: 1}));")
    assert v == ["undefined"]
    assert count(calls, 0, "rtlsdr_open") == 1 and count(calls, 0, "rtlsdr_close") == 1


def test_opening_by_index_serial_and_name(tmp_path):
    v, calls, _ = seam_run(tmp_path, [{"serial": "A"}, {"serial": "B"}], """
        function key(r) { return r === undefined ? "undefined" : r.getKey(); }
        out(key(RTLSDR.makeDevice({index: 0})));
        out(key(RTLSDR.makeDevice({index: 3})));
        out(key(RTLSDR.makeDevice({serial: "nobody"})));
        out(key(RTLSDR.makeDevice({serial: "B"})));
        out(key(RTLSDR.makeDevice({index: 0, serial: "B"})));
        out(key(RTLSDR.makeDevice({index: 1}, "mine")));
        out(key(RTLSDR.makeDevice({}, "mine")));
        out(key(RTLSDR.makeDevice({index: 1}, "other", "third")));
    """)
    assert v == ["undefined", "undefined", "undefined", "RTLSDR:B", "undefined", "mine", "mine", "undefined"]
    # A registered name opens nothing. Without a name every call opens the
    # USB device, and one that is open already is busy: the second "B" and
    # the call whose third argument makes the second no name.
    assert count(calls, 0, "rtlsdr_open") == 2
    assert count(calls, 1, "rtlsdr_open") == 2


def test_two_receivers_with_one_serial_share_the_first(tmp_path):
    v, calls, _ = seam_run(tmp_path, [{"serial": "same", "tuner": 1}, {"serial": "same", "tuner": 2}], """
        var a = RTLSDR.makeDevice({index: 1}), b = RTLSDR.makeDevice({index: 2});
        out([a.getKey(), b.getKey(), a.getMaxRxFreq(), b.getMaxRxFreq()]);
        a.setRxCenterFreq(433.92);
        out(b.getRxCenterFreq());
    """)
    assert v == [["RTLSDR:same", "RTLSDR:same", 2200, 2200], 433.92]
    # The second driver was not kept: its device is closed at once.
    assert count(calls, 1, "rtlsdr_close") == 1


def test_settings_reach_the_tuner(tmp_path):
    v, calls, _ = seam_run(tmp_path, [{"serial": "S", "tuner": 1}], """
        var r = RTLSDR.makeDevice({index: 1});
        out([r.setRxCenterFreq(100.5), r.getRxCenterFreq(), r.setRxCenterFreq(3000), r.getRxCenterFreq()]);
        out([r.setRxSampleRate(500000), r.setRxSampleRate(2400000), r.getRxSampleRate()]);
        out([r.setGain(20.7), r.setGain(6, 1)]);
        out([r.setAGC(true), r.setGain(30), r.getGain()]);
        out(r.setRxBandwidth(1000000));
    """)
    assert v == [[True, 100.5, False, 100.5], [False, True, 2400000], [20.7, 6], [True, 0, 0], False]
    for line in ["0 rtlsdr_set_center_freq 100500000 = 0", "0 rtlsdr_set_sample_rate 2400000 = 0",
                 "0 rtlsdr_set_tuner_gain 207 = 0", "0 rtlsdr_set_tuner_if_gain 0 6 = 0",
                 "0 rtlsdr_set_tuner_if_gain 1 60 = 0", "0 rtlsdr_set_tuner_if_gain 5 60 = 0",
                 "0 rtlsdr_set_agc_mode 1 = 0"]:
        assert line in calls
    assert not any("rtlsdr_set_center_freq 3000000000" in c or "rtlsdr_set_sample_rate 500000" in c for c in calls)


def test_argument_errors():
    r = run_script(OUT_JS + ERR_TEXT_JS + """
        err(function () { RTLSDR.makeDevice(); });
        err(function () { RTLSDR.makeDevice(5); });
        err(function () { RTLSDR.makeDevice("index=1"); });
        err(function () { RTLSDR.makeDevice(null); });
        out(RTLSDR.makeDevice({index: "1"}));
        out(RTLSDR.makeDevice({index: NaN, serial: 7}));
        out(RTLSDR.makeDevice({index: 1e300}, {}));
        out(RTLSDR.makeDevice({index: -Infinity}, "n\\u0000ame"));
        out(RTLSDR.makeDevice({index: Symbol("s"), serial: Symbol("t")}));
        var touched = 0;
        out(RTLSDR.makeDevice({index: {valueOf: function () { touched++; return 1; }}}));
        out(touched);
        err(function () { RTLSDR.makeDevice({get index() { throw "getter"; }}); });
        out(RTLSDR.list(1, 2, 3));
    """)
    assert r.rc == 0, r.err
    assert values(r) == [
        "ERR:RTLSDR.makeDevice() error check parameters.",
        "ERR:RTLSDR.makeDevice( p ) wrong type (object expected).",
        "ERR:RTLSDR.makeDevice( p ) wrong type (object expected).",
        "ERR:RTLSDR.makeDevice( p ) wrong type (object expected).",
        "undefined", "undefined", "undefined", "undefined", "undefined", "undefined", 0,
        "ERR:getter", []]


@pytest.mark.parametrize("a_name, b_open, joins", [
    ("roof", 'RTLSDR.makeDevice({}, "roof")', True),
    (None, "RTLSDR.makeDevice({index: 1})", False),
    (None, 'RTLSDR.makeDevice({serial: "S"})', False),
    ("roof", 'RTLSDR.makeDevice({index: 1}, "mast")', False),
], ids=["by name", "by index", "by serial", "other name"])
def test_a_second_task_opening_a_streaming_dongle_leaves_it_as_it_is(tmp_path, a_name, b_open, joins):
    """Task A streams the dongle through a Hub; task B opens it again. By the
    name it is registered under, B gets the running receiver and sees its
    settings; otherwise the open device is busy. Either way nothing reaches
    the tuner while it streams but B's own explicit retune, which B is told
    about, as about its refused rate change."""
    (tmp_path / "bytes.u8").write_bytes(bytes([127, 130]) * 131072)
    (tmp_path / "b.js").write_text("""
        var r = %s;
        if (r === undefined) print("undefined");
        else print(JSON.stringify([r.getKey(), r.getRxSampleRate(), r.getRxCenterFreq(), r.getGain(),
                                   r.setRxSampleRate(2400000), r.setRxCenterFreq(433.92)]));
        Queues.create("b-done");
    """ % b_open)
    a_open = 'RTLSDR.makeDevice({index: 1}, "%s")' % a_name if a_name else "RTLSDR.makeDevice({index: 1})"
    v, calls, r = seam_run(tmp_path, [{"serial": "S", "file": str(tmp_path / "bytes.u8"), "paced": True,
                                       "loop": True}], TAKE_JS + """
        var radio = %s;
        out([radio.setRxCenterFreq(100), radio.setGain(20.7)]);
        var seen = Queues.create("seen"), h = new Hub();
        h.setInput(radio);
        h.addOutput(seen);
        out(h.startHub());
        out(take(1));
        var b = createTask("b.js");
        out(waitFor(function () { return Queues.exists("b-done"); }, 20000));
        out(take(blocks + 2));
        waitTask(b);
        out(h.stopHub());
        out(waitFor(function () { return radio.isAvailable(); }, 10000));
    """ % a_open, folder=str(tmp_path))
    assert v == [[True, 20.7], True, True, True, True, True, True], r.out
    key = a_name or "RTLSDR:S"
    b_lines = r.lines("(task:1)> ")
    if joins:
        assert b_lines == [
            "Warning : receiver %s stays at 1000000 S/s while it streams (2400000 S/s refused): "
            "its stream has 1 other reader" % key,
            "Warning : receiver %s retuned to 433.920000 MHz: its stream has 1 other reader" % key,
            json.dumps([key, 1000000, 100, 20.7, False, True], separators=(",", ":"))], r.out
    else:
        assert b_lines == ["undefined"], r.out
    start = calls.index("0 rtlsdr_read_async 0 0 = 0")
    during = calls[start + 1:calls.index("0 rtlsdr_cancel_async = 0", start)]
    assert [c for c in during if c.startswith("0 rtlsdr_set")] == (
        ["0 rtlsdr_set_center_freq 433920000 = 0"] if joins else []), calls
