"""AIS test signal generator (numpy): messages, frames and 48 kHz complex
GMSK bursts in noise, plus the FM-discriminator audio that audio decoders
read. Written from the AIS air interface alone: its values are the expected
values of every test, never our parser's output.

SNR is signal power over the noise power in the whole 48 kHz sampled band,
one definition for every decoder.

As a program it writes one recording:
  ais_gen.py OUT_PREFIX [--snr DB|clean] [--count N] [--seed S] [--offset HZ]
            [--fixed-offset HZ]
giving OUT_PREFIX.cf32 (interleaved float32 I/Q), .wav (16-bit mono, 48 kHz),
.raw (the same samples without header) and .json (the sentences sent).
"""
import json
import sys
import wave

import numpy as np

RATE = 48000
BAUD = 9600
SPS = RATE // BAUD
BT = 0.4
DEVIATION_HZ = 2400.0

# ---------------------------------------------------------------------------
# Message bits


def six_text(s, n):
    """Six-bit ASCII of s padded with spaces to n characters."""
    out = []
    for c in s.ljust(n)[:n]:
        v = ord(c)
        out.append(v - 64 if v >= 64 else v)
    return out


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, width, value):
        value &= (1 << width) - 1
        self.bits += [(value >> (width - 1 - k)) & 1 for k in range(width)]
        return self

    def s(self, width, value):
        return self.u(width, value & ((1 << width) - 1))

    def text(self, s, n):
        for v in six_text(s, n):
            self.u(6, v)
        return self


def pos_units(deg):
    return int(round(deg * 600000))


def msg_position(mtype, mmsi, nav=0, rot=0, sog=0, lat=0.0, lon=0.0, cog=0, heading=511, second=60,
                 lat_raw=None, lon_raw=None):
    b = Bits().u(6, mtype).u(2, 0).u(30, mmsi).u(4, nav).s(8, rot).u(10, sog).u(1, 1)
    b.s(28, pos_units(lon) if lon_raw is None else lon_raw)
    b.s(27, pos_units(lat) if lat_raw is None else lat_raw)
    b.u(12, cog).u(9, heading).u(6, second).u(2, 0).u(3, 0).u(1, 0)
    b.u(19, 0x2A5A5 & 0x7FFFF)
    return b.bits


def msg_static(mmsi, imo=0, call="", name="", ship_type=0, bow=0, stern=0, port=0, starboard=0,
               eta=(0, 0, 24, 60), draught=0, dest=""):
    b = Bits().u(6, 5).u(2, 0).u(30, mmsi).u(2, 0).u(30, imo).text(call, 7).text(name, 20)
    b.u(8, ship_type).u(9, bow).u(9, stern).u(6, port).u(6, starboard).u(4, 1)
    month, day, hour, minute = eta
    b.u(4, month).u(5, day).u(5, hour).u(6, minute).u(8, draught).text(dest, 20).u(1, 0).u(1, 0)
    return b.bits


def msg_class_b(mmsi, sog=0, lat=0.0, lon=0.0, cog=0, heading=511, second=60):
    b = Bits().u(6, 18).u(2, 0).u(30, mmsi).u(8, 0).u(10, sog).u(1, 0)
    b.s(28, pos_units(lon)).s(27, pos_units(lat)).u(12, cog).u(9, heading).u(6, second)
    b.u(2, 0).u(1, 1).u(1, 0).u(1, 1).u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 1)
    b.u(19, 0x60006)
    return b.bits


def msg_24a(mmsi, name):
    return Bits().u(6, 24).u(2, 0).u(30, mmsi).u(2, 0).text(name, 20).bits


def msg_24b(mmsi, ship_type=0, vendor="", call="", bow=0, stern=0, port=0, starboard=0):
    b = Bits().u(6, 24).u(2, 0).u(30, mmsi).u(2, 1).u(8, ship_type).text(vendor, 7).text(call, 7)
    return b.u(9, bow).u(9, stern).u(6, port).u(6, starboard).u(6, 0).bits


# ---------------------------------------------------------------------------
# Sentences (armoured payload), as a receiver on channel A reports them


def armour(bits):
    n = (len(bits) + 5) // 6
    padded = bits + [0] * (6 * n - len(bits))
    out = ""
    for k in range(n):
        v = 0
        for b in padded[6 * k:6 * k + 6]:
            v = 2 * v + b
        out += chr(v + 48 if v < 40 else v + 56)
    return out, 6 * n - len(bits)


def sentences(bits, channel="A", seq=0):
    payload, fill = armour(bits)
    parts = [payload[k:k + 56] for k in range(0, len(payload), 56)]
    out = []
    for k, p in enumerate(parts):
        body = "AIVDM,%d,%d,%s,%s,%s,%d" % (len(parts), k + 1, str(seq) if len(parts) > 1 else "", channel, p,
                                           fill if k == len(parts) - 1 else 0)
        x = 0
        for c in body:
            x ^= ord(c)
        out.append("!%s*%02X" % (body, x))
    return out


# ---------------------------------------------------------------------------
# Frame and line coding


def crc16_x25(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def frame_octets(bits):
    """Message bits (MSB first per field) into octets plus the check sequence."""
    assert len(bits) % 8 == 0
    data = bytes(int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, len(bits), 8))
    fcs = crc16_x25(data)
    return data + bytes([fcs & 0xFF, fcs >> 8])


def stuff(bits):
    out, ones = [], 0
    for b in bits:
        out.append(b)
        ones = ones + 1 if b else 0
        if ones == 5:
            out.append(0)
            ones = 0
    return out


def air_bits(octets):
    """Ramp, training, flag, stuffed data (octets LSB first), flag, a tail."""
    data = [(o >> k) & 1 for o in octets for k in range(8)]
    flag = [0, 1, 1, 1, 1, 1, 1, 0]
    training = [0, 1] * 12
    return [0, 1] * 4 + training + flag + stuff(data) + flag + [0, 1] * 2


def nrzi(bits, level=1):
    out = []
    for b in bits:
        if b == 0:
            level = -level
        out.append(level)
    return out


def gaussian_pulse():
    """Frequency pulse of one symbol, BT 0.4, over 3 symbols, area 1."""
    from math import erf, log, pi, sqrt
    c = pi * BT * sqrt(2 / log(2))
    n = 3 * SPS + 1
    t = (np.arange(n) - n // 2) / SPS
    p = np.array([0.5 * (erf(c * (x + 0.5)) - erf(c * (x - 0.5))) for x in t])
    return p / p.sum()


def gmsk_phase(levels):
    """Phase per sample: each symbol turns the phase by +-pi/2 (index 0.5)."""
    up = np.repeat(np.array(levels, dtype=float), SPS)
    freq = np.convolve(up, gaussian_pulse(), mode="full")
    return np.cumsum(freq) * (np.pi / 2) / SPS


# ---------------------------------------------------------------------------
# Recording


def burst(bits, rng, offset_hz):
    """Unit-power complex burst of one message with random phase and offset."""
    phase = gmsk_phase(nrzi(air_bits(frame_octets(bits))))
    n = len(phase)
    t = np.arange(n) / RATE
    x = np.exp(1j * (phase + 2 * np.pi * offset_hz * t + rng.uniform(0, 2 * np.pi)))
    ramp = min(8 * SPS, n // 4)
    env = np.ones(n)
    env[:ramp] = np.linspace(0, 1, ramp)
    env[-ramp:] = np.linspace(1, 0, ramp)
    return x * env


def noise_sigma(snr_db):
    """Per-component noise standard deviation for unit signal power."""
    if snr_db is None:
        return 0.0
    return np.sqrt(10 ** (-snr_db / 10) / 2)


def recording(messages, snr_db, seed=1, gap=(0.004, 0.02), offset_hz=300.0, lead=0.02, fixed_offset=None):
    """messages: list of bit lists; each burst gets a random carrier offset
    within +-offset_hz, or fixed_offset. Returns (complex64 samples, burst starts)."""
    rng = np.random.default_rng(seed)
    pieces = [np.zeros(int(lead * RATE), complex)]
    starts = []
    pos = len(pieces[0])
    for bits in messages:
        b = burst(bits, rng, rng.uniform(-offset_hz, offset_hz) if fixed_offset is None else fixed_offset)
        starts.append(pos)
        g = np.zeros(int(rng.uniform(*gap) * RATE), complex)
        pieces += [b, g]
        pos += len(b) + len(g)
    pieces.append(np.zeros(int(lead * RATE), complex))
    x = np.concatenate(pieces)
    s = noise_sigma(snr_db)
    if s > 0:
        x = x + s * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))
    return x.astype(np.complex64), starts


def discriminator_audio(x, cutoff_hz=8000.0, taps=31):
    """FM discriminator as a receiver's audio output: channel low-pass, then
    the phase step per sample, full scale at the peak deviation x 4."""
    m = np.arange(taps) - (taps - 1) / 2
    h = np.sinc(2 * cutoff_hz / RATE * m) * np.blackman(taps)
    h /= h.sum()
    y = np.convolve(x, h, mode="same")
    d = np.angle(y[1:] * np.conj(y[:-1]))
    d = np.concatenate([[0.0], d])
    full = 4 * 2 * np.pi * DEVIATION_HZ / RATE
    return np.clip(np.round(d / full * 32767), -32767, 32767).astype(np.int16)


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


# ---------------------------------------------------------------------------
# A traffic mix


NAMES = ["NORDIC STAR", "KESTREL", "MARIA 2", "OCEAN BREEZE", "HANSA", "BLUE WHALE", "TIDE RUNNER", "POLARIS"]
PORTS = ["HAMBURG", "ROTTERDAM", "OSLO", "GDANSK", "KIEL", "AARHUS"]


def traffic(count, seed=7):
    """count messages of types 1, 2, 3, 5, 18 and 24 A/B; returns
    [(bits, sentences)]."""
    rng = np.random.default_rng(seed)
    out = []
    for k in range(count):
        mmsi = int(rng.integers(200000000, 780000000))
        kind = k % 7
        lat = float(rng.uniform(-80, 80))
        lon = float(rng.uniform(-179, 179))
        if kind in (0, 1, 2):
            bits = msg_position(kind + 1, mmsi, nav=int(rng.integers(0, 9)), rot=int(rng.integers(-127, 128)),
                                sog=int(rng.integers(0, 300)), lat=lat, lon=lon, cog=int(rng.integers(0, 3600)),
                                heading=int(rng.integers(0, 360)), second=int(rng.integers(0, 60)))
        elif kind == 3:
            bits = msg_static(mmsi, imo=int(rng.integers(1000000, 9999999)), call="D%dAB" % (k % 10),
                              name=NAMES[k % len(NAMES)], ship_type=int(rng.integers(20, 90)),
                              bow=int(rng.integers(1, 200)), stern=int(rng.integers(1, 100)), port=5, starboard=6,
                              eta=(int(rng.integers(1, 13)), int(rng.integers(1, 29)), 12, 30),
                              draught=int(rng.integers(10, 150)), dest=PORTS[k % len(PORTS)])
        elif kind == 4:
            bits = msg_class_b(mmsi, sog=int(rng.integers(0, 200)), lat=lat, lon=lon,
                               cog=int(rng.integers(0, 3600)), heading=int(rng.integers(0, 360)),
                               second=int(rng.integers(0, 60)))
        elif kind == 5:
            bits = msg_24a(mmsi, NAMES[k % len(NAMES)])
        else:
            bits = msg_24b(mmsi, ship_type=37, vendor="TVX", call="SB%d" % (k % 100), bow=8, stern=4, port=2,
                           starboard=2)
        bits = bits + [0] * (-len(bits) % 8)  # whole octets on air
        out.append((bits, sentences(bits)))
    return out


def main(argv):
    prefix = argv[0]
    snr, count, seed, offset, fixed = None, 87, 1, 300.0, None
    k = 1
    while k < len(argv):
        if argv[k] == "--snr":
            snr = None if argv[k + 1] == "clean" else float(argv[k + 1])
        elif argv[k] == "--count":
            count = int(argv[k + 1])
        elif argv[k] == "--seed":
            seed = int(argv[k + 1])
        elif argv[k] == "--offset":
            offset = float(argv[k + 1])
        elif argv[k] == "--fixed-offset":
            fixed = float(argv[k + 1])
        k += 2
    msgs = traffic(count, seed + 100)
    x, _ = recording([b for b, _ in msgs], snr, seed, offset_hz=offset, fixed_offset=fixed)
    x.view(np.float32).tofile(prefix + ".cf32")
    pcm = discriminator_audio(x)
    write_wav(prefix + ".wav", pcm)
    pcm.tofile(prefix + ".raw")
    with open(prefix + ".json", "w") as f:
        json.dump([s for _, s in msgs], f)


if __name__ == "__main__":
    main(sys.argv[1:])
