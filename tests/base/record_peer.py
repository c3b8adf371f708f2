"""Independent writer and reader of serialised sample-block records.

  record_peer.py write <record> <expect.json> <type> <channels> <length> [text]
      writes one record with random header values and payload (seeded by the
      arguments) and the values it wrote as JSON
  record_peer.py read <record>
      prints the fields of the record as JSON

The layout, little-endian and packed: magic 1, centre, time stamp, rate,
length, channels, type, scale, offset, GPS fix, latitude, longitude,
altitude, magic 2, payload, text length, text, one zero byte after a text.
"""
import json
import struct
import sys

import numpy as np

HEADER = struct.Struct("<iqqqIHBffBdddi")
assert HEADER.size == 72
DTYPES = {0: np.float32, 1: np.int16, 2: np.int8}


def write(path, expect_path, stype, channels, length, text):
    rng = np.random.default_rng(stype * 1000003 + channels * 1009 + length)
    header = {
        "center": int(rng.integers(-2**40, 2**40)),
        "timestamp": int(rng.integers(0, 2**42)),
        "rate": int(rng.integers(1, 2**31)),
        "length": length,
        "channels": channels,
        "type": stype,
        "scale": float(np.float32(rng.uniform(0.1, 1000))),
        "offset": float(np.float32(rng.uniform(-5, 5))),
        "gps_fix": int(rng.integers(0, 256)),
        "latitude": float(rng.uniform(-90, 90)),
        "longitude": float(rng.uniform(-180, 180)),
        "altitude": float(rng.uniform(-100, 9000)),
    }
    values = 2 * channels * length
    if stype == 0:
        payload = rng.standard_normal(values).astype(np.float32)
    else:
        info = np.iinfo(DTYPES[stype])
        payload = rng.integers(info.min, info.max + 1, values).astype(DTYPES[stype])
    body = HEADER.pack(1, header["center"], header["timestamp"], header["rate"], length, channels, stype,
                       header["scale"], header["offset"], header["gps_fix"], header["latitude"],
                       header["longitude"], header["altitude"], 2)
    body += payload.astype(payload.dtype.newbyteorder("<")).tobytes()
    raw = text.encode() if text else b""
    body += struct.pack("<I", len(raw)) + raw + (b"\0" if raw else b"")
    with open(path, "wb") as f:
        f.write(body)
    header["payload"] = [float(v) for v in payload]
    header["text"] = text
    header["size"] = len(body)
    with open(expect_path, "w") as f:
        json.dump(header, f)


def read(path):
    data = open(path, "rb").read()
    (m1, center, ts, rate, length, channels, stype, scale, offset, fix, lat, lon, alt,
     m2) = HEADER.unpack_from(data, 0)
    dtype = np.dtype(DTYPES[stype]).newbyteorder("<")
    p = 2 * length * channels * dtype.itemsize
    payload = np.frombuffer(data, dtype=dtype, count=2 * length * channels, offset=72)
    (tlen,) = struct.unpack_from("<I", data, 72 + p)
    text = data[76 + p:76 + p + tlen].decode()
    trailer = data[76 + p + tlen:]
    print(json.dumps({
        "magic1": m1, "magic2": m2, "center": center, "timestamp": ts, "rate": rate, "length": length,
        "channels": channels, "type": stype, "scale": scale, "offset": offset, "gps_fix": fix,
        "latitude": lat, "longitude": lon, "altitude": alt, "text_length": tlen, "text": text,
        "trailer": list(trailer), "size": len(data), "payload": [float(v) for v in payload],
    }))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
              sys.argv[7] if len(sys.argv) > 7 else "")
    else:
        read(sys.argv[2])
