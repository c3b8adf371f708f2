"""Runs the test writer (gfx_writer) and decodes its GIFs with Pillow."""
import io
import os
import shutil
import subprocess

from PIL import Image

WRITER = os.environ.get("TAVEX_GFX_WRITER", "")


def encode(width, height, palette, pixels, depth=8, transparent=-1, loop=-1):
    out = subprocess.run([WRITER, "encode", str(width), str(height), str(depth), str(transparent), str(loop)],
                         input=bytes(palette) + bytes(pixels), capture_output=True, check=True, timeout=60)
    return out.stdout


def draw(width, height, commands):
    out = subprocess.run([WRITER, "draw", str(width), str(height)], input="\n".join(commands).encode(),
                         capture_output=True, check=True, timeout=60)
    return out.stdout


def decode(gif):
    """(indices as bytes, palette bytes, image info) through Pillow."""
    im = Image.open(io.BytesIO(gif))
    im.load()
    assert im.mode == "P", im.mode
    return im.tobytes(), bytes(im.getpalette(rawmode="RGB")), dict(im.info), im.size


def identify_ok(path):
    tool = shutil.which("identify")
    assert tool, "ImageMagick's identify is missing"
    r = subprocess.run([tool, str(path)], capture_output=True, timeout=60)
    return r.returncode == 0 and b"GIF" in r.stdout, r.stderr.decode(errors="replace")
