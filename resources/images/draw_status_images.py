#!/usr/bin/env python3
"""Draws the three 48x48 status images of the slot list: a green light, a red light and a
warning sign. Run it to regenerate the PNG files beside it; it needs only the standard library."""
import math
import os
import struct
import zlib

SIZE = 48


def png(pixels):
    raw = b"".join(b"\0" + bytes(row) for row in pixels)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def coverage(inside, x, y):
    """Fraction of the pixel (x, y) inside the shape, from 4x4 samples, for soft edges."""
    hits = 0
    for i in range(4):
        for j in range(4):
            if inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4):
                hits += 1
    return hits / 16


def light(rgb_centre, rgb_edge):
    cx = cy = SIZE / 2
    r = SIZE / 2 - 3
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            a = coverage(lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= r * r, x, y)
            ring = coverage(lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= (r - 2.5) ** 2, x, y)
            # A radial gradient with a highlight up and to the left makes it read as a lamp.
            d = math.hypot(x + 0.5 - (cx - r / 3), y + 0.5 - (cy - r / 3)) / (r * 1.4)
            d = min(d, 1.0)
            col = [round(c0 * (1 - d) + c1 * d) for c0, c1 in zip(rgb_centre, rgb_edge)]
            rim = [40, 40, 40]
            col = [round(c * ring + k * (1 - ring)) for c, k in zip(col, rim)]
            row += col + [round(255 * a)]
        rows.append(row)
    return png(rows)


def warning():
    top = (SIZE / 2, 3.0)
    left = (2.0, SIZE - 4.0)
    right = (SIZE - 2.0, SIZE - 4.0)

    def in_triangle(px, py, shrink=0.0):
        (x1, y1), (x2, y2), (x3, y3) = top, left, right
        if shrink:
            cxm, cym = (x1 + x2 + x3) / 3, (y1 + y2 + y3) / 3
            f = 1 - shrink
            x1, y1 = cxm + (x1 - cxm) * f, cym + (y1 - cym) * f
            x2, y2 = cxm + (x2 - cxm) * f, cym + (y2 - cym) * f
            x3, y3 = cxm + (x3 - cxm) * f, cym + (y3 - cym) * f
        d1 = (px - x2) * (y1 - y2) - (x1 - x2) * (py - y2)
        d2 = (px - x3) * (y2 - y3) - (x2 - x3) * (py - y3)
        d3 = (px - x1) * (y3 - y1) - (x3 - x1) * (py - y1)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)

    def in_mark(px, py):
        bar = abs(px - SIZE / 2) <= 2.6 and 16 <= py <= 33
        dot = (px - SIZE / 2) ** 2 + (py - 38.5) ** 2 <= 2.9 ** 2
        return bar or dot

    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            a = coverage(in_triangle, x, y)
            inner = coverage(lambda px, py: in_triangle(px, py, 0.16), x, y)
            mark = coverage(in_mark, x, y)
            fill = [250, 200, 30]
            col = [round(f * inner + 60 * (1 - inner)) for f in fill]
            col = [round(c * (1 - mark) + 20 * mark) for c in col]
            row += col + [round(255 * a)]
        rows.append(row)
    return png(rows)


here = os.path.dirname(os.path.abspath(__file__))
for name, data in (("ledlightgreen", light((170, 255, 150), (10, 140, 20))),
                   ("ledred", light((255, 160, 150), (170, 10, 10))),
                   ("messagebox_warning", warning())):
    with open(os.path.join(here, name + ".png"), "wb") as f:
        f.write(data)
