"""Listing and opening RTL-SDR receivers from a program: over Debian's
librtlsdr on a machine without a dongle nothing is found and nothing is
said; over the seam the devices come from the file TAVEX_RTLSEAM names."""
import json
import os
import subprocess
from pathlib import Path

import pytest


def tool(variable, name):
    path = os.environ.get(variable)
    if path:
        return path
    return str(Path(os.environ["TAVEX_BIN"]).resolve().parent.parent / "tests" / "radio" / name)


def probe(variable, name, env=None):
    return subprocess.run([tool(variable, name)], capture_output=True, text=True, timeout=60,
                          env=env)


def test_no_dongle_lists_and_opens_nothing_silently():
    run = probe("TAVEX_RTLPROBE", "rtlsdr_probe")
    if run.returncode == 10:
        pytest.skip("an RTL-SDR dongle is attached")
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


@pytest.mark.parametrize("devices,status", [
    pytest.param(None, 0, id="no-configuration"),
    pytest.param([], 0, id="no-devices"),
    pytest.param([{"serial": "probe-1", "tuner": 0}], 10, id="one-device"),
])
def test_seam_devices_come_from_the_environment(tmp_path, devices, status):
    env = dict(os.environ)
    env.pop("TAVEX_RTLSEAM", None)
    log = tmp_path / "calls.log"
    if devices is not None:
        config = tmp_path / "seam.json"
        config.write_text(json.dumps({"log": str(log), "devices": devices}))
        env["TAVEX_RTLSEAM"] = str(config)
    run = probe("TAVEX_RTLPROBE_SEAMED", "rtlsdr_probe_seamed", env)
    assert (run.returncode, run.stdout, run.stderr) == (status, "", "")
    if devices:
        assert "0 rtlsdr_get_device_usb_strings = 0\n" in log.read_text()
