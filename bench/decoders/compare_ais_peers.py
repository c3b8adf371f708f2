#!/usr/bin/python3
"""Compare tavex's AIS receiver with direwolf (atest) and gnuais on the same
signal, at every SNR step.

The signal comes from tests/decoders/ais_gen.py (numpy; written apart from
all three decoders): mixed messages of types 1, 2, 3, 5, 18 and 24 as 48 kHz
complex GMSK bursts with random phase and carrier offsets up to +-300 Hz.
tavex reads the CF32 samples (bench_ais_decode_file); the peers read the FM
discriminator audio of the same samples: atest as a 16-bit WAV, gnuais as
raw 16-bit mono. SNR is signal power over noise power in the 48 kHz band.

For each step it prints how many of the sent messages (type and MMSI) each
decoder found; then it times each program (wall clock of the whole process,
reading the file included, best of three runs each) on a longer recording
(--speed-count bursts at 15 dB), and tavex's speed over each peer's.

Usage, from the build folder:
  /usr/bin/python3 ../bench/decoders/compare_ais_peers.py [--tool PATH] [--count N]
                                                         [--steps clean,30,...] [--speed-count N]
                                                         [--keep DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "decoders"))
sys.path.insert(0, os.path.join(HERE, ".."))
import ais_gen  # noqa: E402
import benchlib  # noqa: E402

ATEST = "/usr/bin/atest"
GNUAIS = "/usr/bin/gnuais"
SENTENCE = re.compile(r"!AIVDM,\d,\d,\d?,[AB]?,[0-9:;<=>?@A-Wa-w`]*,[0-5]\*[0-9A-F]{2}")


def key_of(payload):
    bits = ""
    for c in payload[:7]:
        v = ord(c) - 48
        if v > 40:
            v -= 8
        bits += format(v & 63, "06b")
    return int(bits[0:6], 2), int(bits[8:38], 2)


def keys(sentences):
    out, cur = set(), ""
    for s in sentences:
        f = s.split(",")
        if f[2] == "1":
            cur = ""
        cur += f[5]
        if f[1] == f[2] and len(cur) >= 7:
            out.add(key_of(cur))
    return out


def timed(cmd, cwd):
    t0 = time.monotonic()
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    return p.stdout + p.stderr, time.monotonic() - t0


def write_all(x, prefix):
    x.view("float32").tofile(prefix + ".cf32")
    pcm = ais_gen.discriminator_audio(x)
    ais_gen.write_wav(prefix + ".wav", pcm)
    pcm.tofile(prefix + ".raw")


def run_all(tool, prefix, work):
    ours, t_ours = timed([tool, prefix + ".cf32"], work)
    atest, t_atest = timed([ATEST, "-B", "AIS", prefix + ".wav"], work)
    gn, t_gn = timed([GNUAIS, "-c", "gnuais.conf", "-l", prefix + ".raw"], work)
    return ours, t_ours, atest, t_atest, gn, t_gn


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join("bench", "decoders", "bench_ais_decode_file"))
    ap.add_argument("--count", type=int, default=87)
    ap.add_argument("--steps", default="clean,30,24,18,15,13,12,11,10,9,8,6")
    ap.add_argument("--speed-count", type=int, default=1000)
    ap.add_argument("--keep")
    args = ap.parse_args()
    tool = os.path.abspath(args.tool)
    benchlib.print_peers(benchlib.package_version("direwolf") + " (atest)", benchlib.package_version("gnuais"))
    work = args.keep or tempfile.mkdtemp(prefix="tavex-ais-peers-")
    short = []
    try:
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "gnuais.conf"), "w") as f:
            f.write("SoundDevice default\nSoundChannels mono\n")
        msgs = ais_gen.traffic(args.count, 111)
        sent = keys([s for _, ss in msgs for s in ss])
        print("%-6s %5s %6s %6s %6s" % ("SNR", "sent", "tavex", "atest", "gnuais"))
        for step in args.steps.split(","):
            snr = None if step == "clean" else float(step)
            x, _ = ais_gen.recording([b for b, _ in msgs], snr, 11)
            prefix = os.path.join(work, "s" + step)
            write_all(x, prefix)
            ours_out, t_ours, atest_out, t_atest, gnuais_out, t_gnuais = run_all(tool, prefix, work)
            ours = keys(SENTENCE.findall(ours_out)) & sent
            atest = keys(SENTENCE.findall(atest_out)) & sent
            gn = {(int(t), int(m)) for t, m in re.findall(r"ch A type (\d+) mmsi (\d+)", gnuais_out)} & sent
            print("%-6s %5d %6d %6d %6d" % (step, len(sent), len(ours), len(atest), len(gn)), flush=True)
            if len(ours) < max(len(atest), len(gn)):
                short.append(step)
        speed = ais_gen.traffic(args.speed_count, 222)
        x, _ = ais_gen.recording([b for b, _ in speed], 15.0, 12)
        prefix = os.path.join(work, "speed")
        write_all(x, prefix)
        # Each program's least time over the repetitions.
        times = [run_all(tool, prefix, work)[1::2] for _ in range(benchlib.REPETITIONS)]
        a, b, c = (min(t) for t in zip(*times))
        secs = len(x) / ais_gen.RATE
        print("speed, %.1f s of signal at 15 dB: tavex %.3f s (%.0fx), atest %.3f s (%.0fx), gnuais %.3f s (%.0fx)"
              % (secs, a, secs / a, b, secs / b, c, secs / c))
        print("speed tavex/atest: %.2f, tavex/gnuais: %.2f" % (b / a, c / a))
        print("tavex below a peer at: " + (", ".join(short) if short else "no step"))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main())
