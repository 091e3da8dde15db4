#!/usr/bin/env python3
"""Draws the program's icon set into icons/: a sea-green disc with a white speech bubble."""
import math
import pathlib
import struct
import zlib


def draw(size):
    px = bytearray()
    c = size / 2
    for y in range(size):
        px.append(0)  # PNG filter byte
        for x in range(size):
            fx, fy = x + 0.5, y + 0.5
            d = math.hypot(fx - c, fy - c)
            alpha = max(0.0, min(1.0, c - 0.5 - d + 0.5))
            r, g, b = 0x1F, 0x8A, 0x80
            # speech bubble: a rounded box with a tail
            bx0, bx1, by0, by1 = size * 0.26, size * 0.74, size * 0.28, size * 0.62
            rad = size * 0.08
            qx = min(max(fx, bx0 + rad), bx1 - rad)
            qy = min(max(fy, by0 + rad), by1 - rad)
            in_box = math.hypot(fx - qx, fy - qy) <= rad
            tail = by1 <= fy <= by1 + size * 0.12 and size * 0.34 <= fx <= size * 0.34 + (by1 + size * 0.12 - fy)
            if in_box or tail:
                r, g, b = 0xFF, 0xFF, 0xFF
            px += bytes((r, g, b, int(round(alpha * 255))))
    return png(size, px)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


out = pathlib.Path(__file__).resolve().parent.parent / "icons"
out.mkdir(exist_ok=True)
p32, p128, p256 = draw(32), draw(128), draw(256)
(out / "32x32.png").write_bytes(p32)
(out / "128x128.png").write_bytes(p128)
(out / "128x128@2x.png").write_bytes(p256)
(out / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))
(out / "icon.icns").write_bytes(icns([(b"ic07", p128), (b"ic08", p256)]))
