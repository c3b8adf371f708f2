#!/usr/bin/python3
"""Compare tavex's Mode S receiver with dump1090-mutability on the same frames.

The frames are generated here (encoder and pulse renderer written apart from
both decoders), rendered as 2 MS/s CF32 for tavex and as 2.4 MS/s UC8 for
dump1090-mutability, whose --ifile reads nothing else. Both programs run on
local files only.

  sweep: 30 dB down in 3 dB steps until dump1090 decodes nothing. One antenna
         signal at 12 MS/s is integrated down to 2 and 2.4 MS/s, so both see
         the same noise (in 2 and 2.4 MHz). Replies start at any time (--grid
         puts them on the 0.5 us grid). Reports the sent frames each finds
         and the ones only dump1090 finds.
  levels: the levels of ordinary receivers: noise rms 0.01, 0.025 and 0.05
         of full scale, SNR 30 dB down to 6 dB in 3 dB steps, replies at any
         start; tavex on CF32 and 8-bit samples, dump1090 with and without
         --fix. Per step the sent frames each finds, and the frames that were
         never sent.
  speed: 20 s of ~1500 frames/s, SNR graded 8..30 dB over noise of rms 0.025
         of full scale, starting at any time (or on the grid with --grid),
         each program timed with /usr/bin/time (least CPU of five runs);
         prints the real-time factors, the CPU used (process, and tavex's
         decode loop alone) and their ratios.

Usage: /usr/bin/python3 compare_dump1090.py [--mode sweep|levels|speed|all]
                                            [--grid] [--tool PATH] [--keep DIR]
"""
import argparse
import glob
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

PEER = "/usr/bin/dump1090-mutability"
POLY = 0xFFF409

# ---------------------------------------------------------------------------
# Frames


def crc24(bits):
    """Remainder of the data bits times x^24 modulo the Mode S generator."""
    r = 0
    for b in bits[:-24]:
        top = ((r >> 23) & 1) ^ b
        r = (r << 1) & 0xFFFFFF
        if top:
            r ^= POLY
    return r


def to_bits(value, count):
    return [(value >> (count - 1 - k)) & 1 for k in range(count)]


def frame(fields, overlay=0):
    """Concatenated (value, width) fields plus 24 parity bits."""
    bits = []
    for value, width in fields:
        bits += to_bits(value, width)
    bits += [0] * 24
    bits[-24:] = to_bits(crc24(bits) ^ overlay, 24)
    return bits


def to_hex(bits):
    return "".join("%02X" % int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, len(bits), 8))


def nl(lat):
    lat = abs(lat)
    if lat == 0:
        return 59
    if lat == 87:
        return 2
    if lat > 87:
        return 1
    a = 1 - math.cos(math.pi / 30)
    b = math.cos(math.pi / 180 * lat)
    return int(math.floor(2 * math.pi / math.acos(1 - a / (b * b))))


def cpr(lat, lon, odd):
    i = 1 if odd else 0
    dlat = 360.0 / (60 - i)
    yz = math.floor(131072 * ((lat % dlat) / dlat) + 0.5)
    rlat = dlat * (yz / 131072 + math.floor(lat / dlat))
    dlon = 360.0 / max(nl(rlat) - i, 1)
    xz = math.floor(131072 * ((lon % dlon) / dlon) + 0.5)
    return int(yz) & 0x1FFFF, int(xz) & 0x1FFFF


CHARS = {c: k + 1 for k, c in enumerate("ABCDEFGHIJKLMNOPQRSTUVWXYZ")}
CHARS.update({c: 48 + k for k, c in enumerate("0123456789")})
CHARS[" "] = 32


def df17(addr, me):
    return frame([(17, 5), (5, 3), (addr, 24)] + me)


def ident(addr, callsign):
    cs = (callsign + "        ")[:8]
    return df17(addr, [(4, 5), (0, 3)] + [(CHARS[c], 6) for c in cs])


def position(addr, lat, lon, alt, odd):
    n = (alt + 1000) // 25
    code = (n >> 4) << 5 | 1 << 4 | (n & 15)
    y, x = cpr(lat, lon, odd)
    return df17(addr, [(11, 5), (0, 2), (0, 1), (code, 12), (0, 1), (1 if odd else 0, 1), (y, 17), (x, 17)])


def velocity(addr, east, north):
    return df17(addr, [(19, 5), (1, 3), (0, 1), (0, 1), (0, 3), (1 if east < 0 else 0, 1), (abs(east) + 1, 10),
                       (1 if north < 0 else 0, 1), (abs(north) + 1, 10), (0, 1), (0, 1), (0, 9), (0, 2), (0, 1),
                       (0, 7)])


def ac13(alt):
    n = (alt + 1000) // 25
    return (n >> 5) << 7 | ((n >> 4) & 1) << 5 | 1 << 4 | (n & 15)


def id13(squawk):
    a, b, c, d = (int(ch) for ch in "%04d" % squawk)
    names = [(c, 1), (a, 1), (c, 2), (a, 2), (c, 4), (a, 4), (None, 0), (b, 1), (d, 1), (b, 2), (d, 2), (b, 4),
             (d, 4)]
    v = 0
    for digit, weight in names:
        v = v << 1 | (1 if digit is not None and digit & weight else 0)
    return v


def reply(df, addr, field13, mb=None):
    fields = [(df, 5), (0, 14), (field13, 13)]
    if mb is not None:
        fields.append((mb, 56))
    return frame(fields, overlay=addr)


def traffic(count, duration_us, rng, aircraft=300, grid_us=0.0):
    """(bits, start_us) of `count` frames, at least 130 us apart. Replies
    arrive at any time; grid_us > 0 puts the starts on that grid instead."""
    addrs = [0x400000 + int(a) for a in rng.choice(0x3FFFFF, aircraft, replace=False) + 1]
    span = duration_us - 140 - count * 130.0
    starts = np.sort(rng.uniform(0, span, count)) + np.arange(count) * 130.0 + 8
    if grid_us > 0:
        starts = np.floor(starts / grid_us) * grid_us
    out = []
    for k in range(count):
        a = addrs[k % aircraft]
        kind = 0 if k < aircraft else int(rng.integers(9))
        lat = 30 + rng.uniform(0, 30)
        lon = -20 + rng.uniform(0, 40)
        if kind == 0:
            f = ident(a, "TST%04d" % rng.integers(10000))
        elif kind in (1, 2):
            f = position(a, lat, lon, 1000 + 25 * int(rng.integers(1500)), kind == 2)
        elif kind == 3:
            f = velocity(a, int(rng.integers(900)) - 450, int(rng.integers(900)) - 450)
        elif kind == 4:
            f = frame([(11, 5), (int(rng.integers(8)), 3), (a, 24)])
        elif kind == 5:
            f = reply(4, a, ac13(25 * int(rng.integers(1600))))
        elif kind == 6:
            f = reply(5, a, id13(int("".join(str(d) for d in rng.integers(8, size=4)))))
        elif kind == 7:
            f = reply(20, a, ac13(25 * int(rng.integers(1600))), int(rng.integers(1 << 56, dtype=np.uint64)))
        else:
            f = reply(21, a, id13(1200 + int(rng.integers(8))), int(rng.integers(1 << 56, dtype=np.uint64)))
        out.append((f, float(starts[k])))
    return out


# ---------------------------------------------------------------------------
# Rendering: 0.5 us pulses of constant complex amplitude, each sample
# integrating its own interval.


def render(frames, amps, rate_hz, samples, rng):
    fs = rate_hz * 1e-6
    times, weights = [], []
    pre = np.array([0.0, 1.0, 3.5, 4.5])
    for (bits, start), amp in zip(frames, amps):
        b = np.array(bits)
        t = np.concatenate([pre, 8.0 + np.arange(len(b)) + 0.5 * (1 - b)]) + start
        a = amp * np.exp(1j * rng.uniform(0, 2 * np.pi))
        times.append(t)
        weights.append(np.full(len(t), a))
    t = np.concatenate(times)
    w = np.concatenate(weights)
    s0 = t * fs
    s1 = (t + 0.5) * fs
    k0 = np.floor(s0).astype(np.int64)
    sig_re = np.zeros(samples)
    sig_im = np.zeros(samples)
    for d in range(int(math.ceil(0.5 * fs)) + 2):
        k = k0 + d
        overlap = np.clip(np.minimum(k + 1, s1) - np.maximum(k, s0), 0, None)
        ok = (overlap > 0) & (k < samples)
        sig_re += np.bincount(k[ok], weights=(w.real * overlap)[ok], minlength=samples)[:samples]
        sig_im += np.bincount(k[ok], weights=(w.imag * overlap)[ok], minlength=samples)[:samples]
    return (sig_re + 1j * sig_im).astype(np.complex64)


def add_noise(x, sigma, rng):
    n = rng.standard_normal(2 * len(x), dtype=np.float32) * np.float32(sigma / math.sqrt(2))
    x += n.view(np.complex64)
    return x


def decimate(x, factor):
    n = len(x) // factor
    return x[:n * factor].reshape(n, factor).mean(axis=1).astype(np.complex64)


def write_uc8(path, x, scale):
    v = np.empty(2 * len(x), dtype=np.float32)
    v[0::2] = x.real
    v[1::2] = x.imag
    np.clip(np.floor(v * scale + 127.5), 0, 255).astype(np.uint8).tofile(path)


def write_cs8(path, x, scale):
    v = np.empty(2 * len(x), dtype=np.float32)
    v[0::2] = x.real
    v[1::2] = x.imag
    np.clip(np.round(v * scale), -128, 127).astype(np.int8).tofile(path)


# ---------------------------------------------------------------------------
# Runs


def timed(cmd, out_path, loop_cpu=None):
    """Runs cmd under /usr/bin/time; (stdout lines, elapsed s, cpu s). A list
    given as loop_cpu gets the decode loop's own CPU seconds when the program
    reports them ("cpu_seconds" on standard error)."""
    tfile = out_path + ".time"
    with open(out_path, "w") as out:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S", "-o", tfile] + cmd, stdout=out,
                           stderr=subprocess.PIPE, timeout=600, check=False)
    with open(tfile) as f:
        e, u, s = (float(v) for v in f.read().split()[-3:])
    with open(out_path) as f:
        lines = f.read().splitlines()
    if loop_cpu is not None:
        words = r.stderr.decode(errors="replace").split()
        if "cpu_seconds" in words:
            loop_cpu.append(float(words[words.index("cpu_seconds") + 1]))
    return lines, e, u + s


def frames_of(lines):
    out = set()
    for line in lines:
        if line.startswith("*") and ";" in line:
            out.add(line[1:line.index(";")].upper())
    return out


def find_tool(given):
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    found = sorted(glob.glob(os.path.join(root, "build*", "bench", "decoders", "bench_modes_decode_file")),
                   key=os.path.getmtime)
    if not found:
        sys.exit("bench_modes_decode_file not built (ninja bench_modes_decode_file), or give --tool")
    return found[-1]


def sweep(tool, work, grid_us):
    rng = np.random.default_rng(2024)
    duration_us = 1e6
    frames = traffic(1000, duration_us, rng, aircraft=24, grid_us=grid_us)
    sent = {to_hex(f) for f, _ in frames}
    phase = {to_hex(f): start * 2 - math.floor(start * 2) for f, start in frames}  # within our sample
    amp = 0.5
    clean = render(frames, [amp] * len(frames), 12e6, int(duration_us * 12), rng)
    print("SNR sweep (SNR in 2 MHz; dump1090 sees the same noise in 2.4 MHz), %d distinct frames sent" % len(sent))
    print("%6s %10s %10s %12s %12s" % ("SNR dB", "dump1090", "tavex", "only dump", "only tavex"))
    worst = 0
    snr = 30.0
    while snr >= 0:
        sigma12 = amp / 10 ** (snr / 20) * math.sqrt(6)
        antenna = add_noise(clean.copy(), sigma12, rng)
        decimate(antenna, 6).tofile(os.path.join(work, "ours.cf32"))
        write_uc8(os.path.join(work, "peer.u8"), decimate(antenna, 5), 127.0)
        theirs, _, _ = timed([PEER, "--ifile", os.path.join(work, "peer.u8"), "--raw"], os.path.join(work, "peer.txt"))
        mine, _, _ = timed([tool, os.path.join(work, "ours.cf32"), "cf32"], os.path.join(work, "ours.txt"))
        t = frames_of(theirs) & sent
        m = frames_of(mine) & sent
        print("%6.1f %10d %10d %12d %12d" % (snr, len(t), len(m), len(t - m), len(m - t)))
        # Where the peer is sure of itself we find all it finds. On the grid
        # near its threshold a lucky sample of its may be our noise-hit
        # frame. At any start a reply starting mid-sample keeps half of each
        # pulse in each of two of our samples: at the lowest SNR where the
        # peer still finds 90% a few such frames may be its alone.
        only = t - m
        if grid_us > 0 and len(t) >= 0.9 * len(sent):
            failed = len(only) > 0
        elif grid_us > 0:
            failed = len(only) * 50 > len(m - t) or len(m) < len(t)
        elif len(t) >= 0.9 * len(sent):
            failed = (snr >= 21 and len(only) > 0) or len(only) * 100 > len(t) or \
                any(abs(phase[h] - 0.5) >= 0.1 for h in only)
        else:
            failed = len(m) < len(t)
        worst += 1 if failed else 0
        if not t:
            break
        snr -= 3
    print("sweep: %s" % ("tavex finds the peer's frames at every SNR" if worst == 0 else
                         "%d SNR steps where the peer found frames tavex missed beyond the bounds" % worst))
    return worst


def levels(tool, work, grid_us):
    rng = np.random.default_rng(77)
    duration_us = 2e6
    steps = 9
    frames = traffic(steps * 400, duration_us, rng, aircraft=200, grid_us=grid_us)
    step = np.arange(len(frames)) % steps
    rng.shuffle(step[200:])
    step[:200] = 0  # each aircraft's first squitter strong
    step_of = {}
    for (f, _), k in zip(frames, step):
        step_of[to_hex(f)] = int(k)
    bad = 0
    for noise in (0.01, 0.025, 0.05):
        amps = noise * 10 ** ((30.0 - 3.0 * step) / 20)
        clean = render(frames, amps, 12e6, int(duration_us * 12), rng)
        antenna = add_noise(clean, noise * math.sqrt(6), rng)
        del clean
        ours = decimate(antenna, 6)
        ours.tofile(os.path.join(work, "lv.cf32"))
        write_cs8(os.path.join(work, "lv.cs8"), ours, 127.5)
        write_uc8(os.path.join(work, "lv.u8"), decimate(antenna, 5), 127.5)
        del antenna, ours
        runs = []
        for cmd in ([PEER, "--ifile", os.path.join(work, "lv.u8"), "--raw"],
                    [PEER, "--fix", "--ifile", os.path.join(work, "lv.u8"), "--raw"],
                    [tool, os.path.join(work, "lv.cf32"), "cf32"],
                    [tool, os.path.join(work, "lv.cs8"), "cs8"]):
            lines, _, _ = timed(cmd, os.path.join(work, "lv.txt"))
            runs.append(frames_of(lines))
        print("\nNoise rms %.3f of full scale: sent frames found per step (%d per step)" % (noise, len(frames) // steps))
        print("%6s %10s %14s %11s %12s" % ("SNR dB", "dump1090", "dump1090 --fix", "tavex CF32", "tavex 8-bit"))
        for k in range(steps):
            counts = [sum(1 for h in r if step_of.get(h) == k) for r in runs]
            print("%6d %10d %14d %11d %12d" % ((30 - 3 * k,) + tuple(counts)))
            bad += sum(1 for c in counts[2:] if c < max(counts[:2]))
        never = [sum(1 for h in r if h not in step_of) for r in runs]
        print("%6s %10d %14d %11d %12d" % (("never",) + tuple(never)))
    print("levels: %s" % ("tavex finds at least as many at every step" if bad == 0 else
                          "%d steps where tavex found fewer" % bad))
    return bad


def speed(tool, work, grid_us):
    rng = np.random.default_rng(20240402)
    seconds = 20.0
    duration_us = seconds * 1e6
    noise = 0.025
    frames = traffic(30000, duration_us, rng, grid_us=grid_us)
    sent = {to_hex(f) for f, _ in frames}
    amps = noise * 10 ** (rng.uniform(8, 30, len(frames)) / 20)
    print("\nSpeed: %.0f s, %d frames (%.0f/s), SNR 8..30 dB over noise rms %.3f, rendering..." %
          (seconds, len(frames), len(frames) / seconds, noise))
    x = add_noise(render(frames, amps, 2e6, int(duration_us * 2), rng), noise, rng)
    x.tofile(os.path.join(work, "speed.cf32"))
    write_cs8(os.path.join(work, "speed.cs8"), x, 127.5)  # full scale: noise ~3 counts
    del x
    y = add_noise(render(frames, amps, 2.4e6, int(duration_us * 2.4), rng), noise, rng)
    write_uc8(os.path.join(work, "speed.u8"), y, 127.5)
    del y

    # Each program is run five times, interleaved, and its least CPU is kept:
    # on a shared machine the others' load only ever adds. The CPU is that of
    # the whole process (reading its file included: 8 bytes a sample for
    # CF32, 2 for CS8 and for dump1090's UC8); for tavex also that of the
    # decode loop alone, the file being mapped and faulted in before it.
    progs = (("dump1090-mutability 2.4 MS/s UC8", [PEER, "--ifile", os.path.join(work, "speed.u8"), "--raw"]),
             ("tavex 2 MS/s CF32", [tool, os.path.join(work, "speed.cf32"), "cf32"]),
             ("tavex 2 MS/s CS8", [tool, os.path.join(work, "speed.cs8"), "cs8"]))
    best = [None] * len(progs)
    loop = [[] for _ in progs]
    for _ in range(5):
        for k, (name, cmd) in enumerate(progs):
            lines, e, cpu = timed(cmd, os.path.join(work, "speed.txt"), loop[k])
            if best[k] is None or cpu < best[k][2]:
                best[k] = (lines, e, cpu)
    runs = []
    for k, (name, _) in enumerate(progs):
        lines, e, cpu = best[k]
        found = frames_of(lines) & sent
        loop_cpu = min(loop[k]) if loop[k] else None
        runs.append((name, found, e, cpu, loop_cpu))
        print("%-34s %6d sent frames  %6.2f s elapsed  %6.2f s cpu%s  %6.1fx real time" %
              (name, len(found), e, cpu, " (%.2f s decode loop)" % loop_cpu if loop_cpu else "",
               seconds / e if e > 0 else float("inf")))
    peer = runs[0]
    for name, found, e, cpu, loop_cpu in runs[1:]:
        print("%s vs dump1090: %.2fx faster (elapsed), %.2fx less cpu (process), %s, frames %+d, "
              "%d found only by dump1090" %
              (name, peer[2] / e if e > 0 else float("inf"), peer[3] / cpu if cpu > 0 else float("inf"),
               "%.2fx (decode loop against its process)" % (peer[3] / loop_cpu) if loop_cpu else "no loop time",
               len(found) - len(peer[1]), len(peer[1] - found)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=["sweep", "levels", "speed", "all"], default="all")
    ap.add_argument("--grid", action="store_true", help="sweep with replies on the 0.5 us sample grid")
    ap.add_argument("--tool", help="path of bench_modes_decode_file")
    ap.add_argument("--keep", help="directory for the generated files (kept)")
    args = ap.parse_args()
    if not os.access(PEER, os.X_OK):
        sys.exit("dump1090-mutability is not installed")
    tool = find_tool(args.tool)
    benchlib.print_peers(benchlib.package_version("dump1090-mutability"))
    work = args.keep or tempfile.mkdtemp(prefix="tavex_modes_")
    os.makedirs(work, exist_ok=True)
    try:
        worst = 0
        if args.mode in ("sweep", "all"):
            worst = sweep(tool, work, 0.5 if args.grid else 0.0)
        if args.mode in ("levels", "all"):
            worst += levels(tool, work, 0.5 if args.grid else 0.0)
        if args.mode in ("speed", "all"):
            speed(tool, work, 0.5 if args.grid else 0.0)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if worst == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
