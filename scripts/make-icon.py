#!/usr/bin/env python3
"""Draws the program's icon, res/app.ico: a white chat bubble with three dots on a
brass rounded square, as four PNG images (16, 32, 48 and 256 px, 32-bit colour).
Run it again after changing the drawing; the icon file is committed."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 32, 48, 256)
TOP, BOTTOM = (0xD4, 0x9B, 0x3A), (0x8F, 0x5E, 0x17)
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded_square(x, y):
    r = 0.2
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_bubble(x, y):
    ex, ey, rx, ry = 0.5, 0.46, 0.32, 0.25
    if ((x - ex) / rx) ** 2 + ((y - ey) / ry) ** 2 <= 1:
        return True
    # The tail: a triangle down and to the left of the bubble.
    (ax, ay), (bx, by), (tx, ty) = (0.30, 0.60), (0.44, 0.68), (0.24, 0.82)
    d = (by - ty) * (ax - tx) + (tx - bx) * (ay - ty)
    u = ((by - ty) * (x - tx) + (tx - bx) * (y - ty)) / d
    v = ((ty - ay) * (x - tx) + (ax - tx) * (y - ty)) / d
    return u >= 0 and v >= 0 and u + v <= 1


def inside_dot(x, y):
    return any(math.hypot(x - cx, y - 0.46) <= 0.05 for cx in (0.37, 0.5, 0.63))


def pixel(px, py, size):
    bubble = dots = square = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if not inside_rounded_square(x, y):
                continue
            square += 1
            if inside_dot(x, y):
                dots += 1
            elif inside_bubble(x, y):
                bubble += 1
    n = SAMPLES * SAMPLES
    if not square:
        return (0, 0, 0, 0)
    t = py / max(size - 1, 1)
    brass = [round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)]
    white = bubble / square
    rgb = [round(c * (1 - white) + 255 * white) for c in brass]
    return (*rgb, round(255 * square / n))


def png(size):
    rows = b"".join(
        b"\0" + bytes(c for px in range(size) for c in pixel(px, py, size)) for py in range(size)
    )

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    target = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent / "res/app.ico")
    target.write_bytes(ico([(s, png(s)) for s in SIZES]))
