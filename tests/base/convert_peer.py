"""numpy reference of the sample-type conversions, in single precision.

  convert_peer.py tofloat <cs16|cs8> <in> <out> <scale> <offset> <channels> <length> <keep>
      integer samples (channels one after another) to CF32, keeping `keep`
      samples per channel (0: all): (value - offset) * f, f = 1 / scale, or 1
      when the scale is below 1
  convert_peer.py tocs16 <in> <out>
      CF32 values to int16: x * 32767 clipped to +-32767, truncated toward
      zero; NaN gives 0
"""
import sys

import numpy as np

F = np.float32


def tofloat(kind, inp, out, scale, offset, channels, length, keep):
    dtype = np.dtype("<i2") if kind == "cs16" else np.dtype("i1")
    v = np.fromfile(inp, dtype=dtype).reshape(channels, length, 2)
    e = length if keep == 0 or keep >= length else keep
    f = F(1) if F(scale) < F(1) else F(1) / F(scale)
    res = (v[:, :e, :].astype(F) - F(offset)) * f
    res.astype("<f4").tofile(out)


def tocs16(inp, out):
    x = np.fromfile(inp, dtype="<f4")
    with np.errstate(invalid="ignore", over="ignore"):
        v = np.clip(x * F(32767), F(-32767), F(32767))
    v[np.isnan(v)] = 0
    np.trunc(v).astype("<i2").tofile(out)


if __name__ == "__main__":
    if sys.argv[1] == "tofloat":
        tofloat(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7]),
                int(sys.argv[8]), int(sys.argv[9]))
    else:
        tocs16(sys.argv[2], sys.argv[3])
