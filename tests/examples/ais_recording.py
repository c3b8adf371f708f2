#!/usr/bin/python3
"""Writes the bundled AIS recording of the ais example (examples/data/ais.cf32):
48 kHz interleaved float32 I/Q from a receiver tuned 10 kHz below AIS
channel A (161.975 MHz), so the channel sits at +10 kHz; four vessels each
sending their static data and two position reports, 20 dB over the noise,
50 to 150 ms apart.
Made by the test suite's AIS generator (tests/decoders/ais_gen.py); VESSELS
are the values the example's test expects back.
Usage: ais_recording.py OUT.cf32"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "decoders"))
import ais_gen as g  # noqa: E402

OFFSET_HZ = 10000.0
SNR_DB = 20.0

# Class A vessels send types 1/3 and 5, class B ones 18 and 24 A/B. Each has
# two positions: the second one is where the vessel is at the end.
VESSELS = [
    dict(mmsi=244670316, cls="A", name="NORDICSTAR", call="PDAB", dest="ROTTERDAM", ship_type=70,
         pos=[(51.9523, 4.0561, 124, 2761), (51.9531, 4.0540, 125, 2765)], heading=276),
    dict(mmsi=211331640, cls="A", name="HANSA", call="DCQX2", dest="HAMBURG", ship_type=80,
         pos=[(53.5402, 9.9635, 63, 1012), (53.5409, 9.9660, 61, 1008)], heading=100),
    dict(mmsi=257120880, cls="A", name="POLARIS", call="LAQE7", dest="OSLO", ship_type=60,
         pos=[(59.8811, 10.7402, 0, 0), (59.8811, 10.7402, 0, 0)], heading=511),
    dict(mmsi=235109417, cls="B", name="KESTREL", call="MKST9", dest="", ship_type=37,
         pos=[(50.7661, -1.2997, 52, 1903), (50.7650, -1.2993, 54, 1899)], heading=190),
]


def messages():
    """Bit lists in the order sent: statics first, then two rounds of positions."""
    out = []
    for v in VESSELS:
        if v["cls"] == "A":
            out.append(g.msg_static(v["mmsi"], imo=9000001, call=v["call"], name=v["name"],
                                    ship_type=v["ship_type"], bow=100, stern=20, port=8, starboard=8,
                                    eta=(12, 20, 8, 0), draught=62, dest=v["dest"]))
        else:
            out.append(g.msg_24a(v["mmsi"], v["name"]))
            out.append(g.msg_24b(v["mmsi"], ship_type=v["ship_type"], vendor="TVX", call=v["call"], bow=8,
                                 stern=4, port=2, starboard=2))
    for k in range(2):
        for v in VESSELS:
            lat, lon, sog, cog = v["pos"][k]
            if v["cls"] == "A":
                out.append(g.msg_position(1 if k == 0 else 3, v["mmsi"], sog=sog, lat=lat, lon=lon, cog=cog,
                                          heading=v["heading"], second=10 + 10 * k))
            else:
                out.append(g.msg_class_b(v["mmsi"], sog=sog, lat=lat, lon=lon, cog=cog, heading=v["heading"],
                                         second=10 + 10 * k))
    return [bits + [0] * (-len(bits) % 8) for bits in out]


def main(path):
    x, _ = g.recording(messages(), SNR_DB, seed=36, gap=(0.05, 0.15), fixed_offset=OFFSET_HZ)
    x.view("float32").tofile(path)
    print("%s: %d samples, %.2f s" % (path, len(x), len(x) / g.RATE))


if __name__ == "__main__":
    main(sys.argv[1])
