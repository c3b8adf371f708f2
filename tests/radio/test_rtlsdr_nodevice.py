"""The RTL-SDR driver over Debian's librtlsdr on a machine without a dongle:
listing gives nothing, opening gives nothing, and neither says a word."""
import os
import subprocess
from pathlib import Path

import pytest


def probe_tool():
    tool = os.environ.get("TAVEX_RTLPROBE")
    if tool:
        return tool
    return str(Path(os.environ["TAVEX_BIN"]).resolve().parent.parent / "tests" / "radio" / "rtlsdr_probe")


def test_no_dongle_lists_and_opens_nothing_silently():
    run = subprocess.run([probe_tool()], capture_output=True, text=True, timeout=60)
    if run.returncode == 10:
        pytest.skip("an RTL-SDR dongle is attached")
    assert run.returncode == 0
    assert run.stdout == ""
    assert run.stderr == ""
