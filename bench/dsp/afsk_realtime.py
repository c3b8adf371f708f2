"""Real-time factors of AFSK1200 demodulation on the same 48 kHz audio:
multimon-ng (22050 Hz raw, as it wants) and direwolf's atest, beside the
native AFSKModem figure from bench_digital_modems (items_per_second / 48000).
Run from the build folder: /usr/bin/python3 ../bench/dsp/afsk_realtime.py"""
import os
import re
import subprocess
import tempfile
import time


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True, timeout=600)
    return time.perf_counter() - t


def main():
    with tempfile.TemporaryDirectory() as d:
        msg = os.path.join(d, "m.txt")
        with open(msg, "w") as f:
            for i in range(200):
                f.write("N0CALL-%d>APRS:realtime test packet number %d\n" % (i % 16, i))
        wav = os.path.join(d, "a.wav")
        subprocess.run(["gen_packets", "-r", "48000", "-o", wav, msg], check=True, capture_output=True)
        raw = os.path.join(d, "a.raw")
        subprocess.run(["sox", wav, "-t", "raw", "-r", "22050", "-e", "signed-integer", "-b", "16", "-c", "1", raw],
                       check=True)
        seconds = os.path.getsize(raw) / 2 / 22050
        mm = timed(["multimon-ng", "-q", "-t", "raw", "-a", "AFSK1200", raw])
        at = timed(["atest", wav])
        print("audio %.1f s: multimon-ng %.0fx real time, atest %.0fx real time" % (seconds, seconds / mm, seconds / at))
        bench = os.path.join(os.getcwd(), "bench", "dsp", "bench_digital_modems")
        if os.path.exists(bench):
            out = subprocess.run([bench, "--benchmark_filter=AFSK1200"], capture_output=True, text=True).stdout
            m = re.search(r"items_per_second=([0-9.]+)([kMG]?)/s", out)
            if m:
                v = float(m.group(1)) * {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}[m.group(2)]
                print("AFSKModem native: %.0fx real time" % (v / 48000))


if __name__ == "__main__":
    main()
