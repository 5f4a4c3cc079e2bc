#!/usr/bin/env python3
"""Draws the application icon and writes every size the bundle lists.

The artwork: a rounded square in the interface's blue gradient with a white open ring (a
"C") and a green dot, the online colour. Pure Python (zlib, struct): run it again after a
change of the drawing; the files it writes are committed.
"""
import math
import os
import struct
import zlib

BLUE = (0x42, 0xA4, 0xD9)
BLUE_DARK = (0x2B, 0x7F, 0xAF)
GREEN = (0x95, 0xC1, 0x2B)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(size, inside, samples=4):
    """Anti-aliased coverage of a shape given as inside(x, y) over unit coordinates."""
    out = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    hits += inside(x, y)
            row.append(hits / (samples * samples))
        out.append(row)
    return out


def rounded_square(x, y, margin=0.06, radius=0.2):
    lo, hi = margin + radius, 1 - margin - radius
    cx, cy = min(max(x, lo), hi), min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and margin <= x <= 1 - margin and margin <= y <= 1 - margin


def ring(x, y):
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dy, dx))
    return 0.19 <= r <= 0.29 and not (-40 <= angle <= 40)


def dot(x, y):
    return math.hypot(x - 0.70, y - 0.5) <= 0.075


def draw(size):
    base = coverage(size, rounded_square)
    white = coverage(size, ring)
    green = coverage(size, dot)
    pixels = bytearray()
    for py in range(size):
        pixels.append(0)  # PNG filter: none
        t = py / max(size - 1, 1)
        back = tuple(round(BLUE[i] * (1 - t) + BLUE_DARK[i] * t) for i in range(3))
        for px in range(size):
            colour = back
            for layer, paint in ((white, WHITE), (green, GREEN)):
                a = layer[py][px]
                colour = tuple(round(colour[i] * (1 - a) + paint[i] * a) for i in range(3))
            pixels += bytes(colour) + bytes([round(255 * base[py][px])])
    return png(size, bytes(pixels))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """Windows icon with PNG entries (allowed since Vista)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return out + entries + blobs


def icns(images):
    """macOS icon: ic07 is 128 × 128 PNG, ic08 256 × 256."""
    kinds = {128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(d)) + d for s, d in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sizes = {size: draw(size) for size in (32, 128, 256)}
    files = {
        "32x32.png": sizes[32],
        "128x128.png": sizes[128],
        "128x128@2x.png": sizes[256],
        "icon.ico": ico([(32, sizes[32]), (128, sizes[128]), (256, sizes[256])]),
        "icon.icns": icns([(128, sizes[128]), (256, sizes[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
