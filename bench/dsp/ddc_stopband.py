#!/usr/bin/python3
"""Stop band of the tavex down-converter and of liquid-dsp's NCO plus
multi-stage resampler on the same job (2.4 MS/s to a 48 kHz channel at
+25 kHz), measured with numpy. Run from the build folder:

    /usr/bin/python3 ../bench/dsp/ddc_stopband.py

bench_ddc_chain --stopband-dump writes each chain's output for tones at a
set of offsets from the channel centre; the level of each tone's output
(after the start-up transient) relative to the in-band tone at +5 kHz is its
rejection. Files live in a fresh temporary folder only while the script runs.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BENCH = os.path.join(os.getcwd(), "bench", "dsp", "bench_ddc_chain")


def level_db(path):
    y = np.fromfile(path, dtype=np.complex64).astype(np.complex128)[4000:]
    return 10 * np.log10(np.mean(np.abs(y) ** 2) + 1e-300)


def main():
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is not built")
    benchlib.print_peers(benchlib.package_version("libliquid1"))
    folder = tempfile.mkdtemp(prefix="ddc-stopband-")
    try:
        subprocess.run([BENCH, "--stopband-dump", folder], check=True, timeout=600)
        levels = {}
        for path in glob.glob(os.path.join(folder, "*.c64")):
            side, off = re.match(r"(\w+)_([+-]\d+)\.c64", os.path.basename(path)).groups()
            levels[(side, int(off))] = level_db(path)
        offsets = sorted({off for _, off in levels})
        print(f"{'offset Hz':>10} {'tavex dB':>10} {'liquid dB':>10} {'tavex-liquid':>13}")
        for off in offsets:
            if off == 5000:
                continue
            t = levels[("tavex", off)] - levels[("tavex", 5000)]
            l = levels[("liquid", off)] - levels[("liquid", 5000)]
            print(f"{off:>+10d} {t:>10.1f} {l:>10.1f} {t - l:>13.1f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
