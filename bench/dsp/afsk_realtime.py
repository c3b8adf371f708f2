#!/usr/bin/python3
"""AFSK1200 packet decoding of the same audio, audio to frames whose check
sequence matched, by three programs doing that whole job: tavex's
AfskModem bit decisions with the HDLC deframer (bench_afsk_decode_file, on
48 kHz raw 16-bit audio), multimon-ng (22050 Hz raw, as it wants) and
direwolf's atest (the 48 kHz WAV). The audio holds 200 APRS packets made by
direwolf's gen_packets.

Each program is timed as a whole process (start and reading its file
included), best of three runs; printed are the frames each found, its
real-time factor and tavex's speed over the peer's. tavex's demodulator has
no clock recovery, so it finds fewer of the packets than the peers.
Run from the build folder: /usr/bin/python3 ../bench/dsp/afsk_realtime.py"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

PACKETS = 200
TOOL = os.path.join(os.getcwd(), "bench", "decoders", "bench_afsk_decode_file")


def frames_tavex(out):
    return int(re.search(r"^frames (\d+)", out, re.M).group(1))


def frames_multimon(out):
    return len(re.findall(r"^AFSK1200: ", out, re.M))


def frames_atest(out):
    return int(re.search(r"^(\d+) packets decoded", out, re.M).group(1))


def best_process(cmd):
    """Least wall time of three runs of cmd and that run's output."""
    def run():
        return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout
    return benchlib.best_run(run)


def main():
    if not os.path.exists(TOOL):
        sys.exit("%s is not built" % TOOL)
    benchlib.print_peers(benchlib.package_version("multimon-ng"), benchlib.package_version("direwolf") + " (atest)")
    with tempfile.TemporaryDirectory() as d:
        msg = os.path.join(d, "m.txt")
        with open(msg, "w") as f:
            for i in range(PACKETS):
                f.write("N0CALL-%d>APRS:realtime test packet number %d\n" % (i % 16, i))
        wav = os.path.join(d, "a.wav")
        subprocess.run(["gen_packets", "-r", "48000", "-o", wav, msg], check=True, capture_output=True)
        raw22 = os.path.join(d, "a22.raw")
        raw48 = os.path.join(d, "a48.raw")
        for path, rate in ((raw22, "22050"), (raw48, "48000")):
            subprocess.run(["sox", wav, "-t", "raw", "-r", rate, "-e", "signed-integer", "-b", "16", "-c", "1", path],
                           check=True)
        seconds = os.path.getsize(raw48) / 2 / 48000
        runs = [("tavex", best_process([TOOL, raw48]), frames_tavex),
                ("multimon-ng", best_process(["multimon-ng", "-q", "-t", "raw", "-a", "AFSK1200", raw22]),
                 frames_multimon),
                ("atest", best_process(["atest", wav]), frames_atest)]
    print("audio %.1f s, %d packets sent" % (seconds, PACKETS))
    print("%-12s %7s %9s %12s" % ("program", "frames", "time s", "x real time"))
    for name, (t, out), frames in runs:
        print("%-12s %7d %9.3f %12.0f" % (name, frames(out), t, seconds / t))
    ours = runs[0][1][0]
    for name, (t, _), _ in runs[1:]:
        print("speed tavex/%s: %.2f" % (name, t / ours))


if __name__ == "__main__":
    main()
