"""UsbHid with the real library on a machine without HID devices: an empty
list, a path that opens nothing, and the argument errors."""
import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def test_the_real_library_lists_nothing_and_opens_nothing():
    r = run_script(PRELUDE + """
        var list = UsbHid.listDevices();
        out(Array.isArray(list) ? list.length : "not an array");
        err(function () { UsbHid.makeDevice("/nope"); });
        out([UsbHid.listDevices(0x1234).length, UsbHid.listDevices(0x1234, 5).length, UsbHid.FLAG_VERSION]);
        err(function () { UsbHid.makeDevice(); });
        err(function () { UsbHid.makeDevice(""); });
        var d = new USBHidDevice();
        out([d.sendReport(1, [2]), d.readReport(), d.setNonBlocking(true)]);
        d.dump();
        """, timeout=60)
    assert r.rc == 0, r.err
    v = values(r)
    if v[0] != 0:
        pytest.skip("this machine has HID devices")
    assert v == [0, "ERR:UsbHid.makeDevice('/nope') could not open device", [0, 0, 0.1],
                 "ERR:UsbHid.makeDevice() missing parameter", "ERR:UsbHid.makeDevice() missing parameter",
                 [-1, [], None]], r.out
    assert "HID Dump\n" in r.out
