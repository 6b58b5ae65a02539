#!/usr/bin/env python3
"""Draws the program icon procedurally and writes assets/icons/icon-<side>.png (RGBA).

The images are committed; run this again only to change the drawing."""
import math
import os
import struct
import zlib

SIDES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
SAMPLES = 4  # per axis, for smooth edges


def coverage(x, y):
    """Colour of the point (x, y) in the unit square, as (r, g, b, a) in 0..1."""
    # Rounded square background.
    r = 0.22
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    if dx * dx + dy * dy > r * r:
        return (0.0, 0.0, 0.0, 0.0)
    # Vertical gradient, violet to indigo.
    top, bottom = (0.43, 0.36, 0.99), (0.26, 0.22, 0.79)
    colour = tuple(t + (b - t) * y for t, b in zip(top, bottom))
    # A white frame (a kept reference) with a dot in its corner.
    fx, fy = abs(x - 0.5), abs(y - 0.52)
    in_frame = max(fx, fy * 1.25) < 0.3 and max(fx, fy * 1.25) > 0.3 - 0.085
    in_dot = math.hypot(x - 0.62, y - 0.42) < 0.075
    if in_frame or in_dot:
        colour = (1.0, 1.0, 1.0)
    return colour + (1.0,)


def draw(side):
    rows = []
    for py in range(side):
        row = bytearray([0])  # filter: none
        for px in range(side):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = coverage((px + (sx + 0.5) / SAMPLES) / side, (py + (sy + 0.5) / SAMPLES) / side)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            a = acc[3] / (SAMPLES * SAMPLES)
            rgb = [acc[i] / acc[3] if acc[3] else 0.0 for i in range(3)]
            row += bytes(int(round(v * 255)) for v in rgb + [a])
        rows.append(bytes(row))
    return b"".join(rows)


def png(side, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "assets", "icons")
    os.makedirs(out, exist_ok=True)
    for side in SIDES:
        with open(os.path.join(out, f"icon-{side}.png"), "wb") as f:
            f.write(png(side, draw(side)))


if __name__ == "__main__":
    main()
