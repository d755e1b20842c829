#!/usr/bin/env python3
"""Draws the loader's icon and writes it as a Windows .ico file.

Usage: make-icon.py OUTPUT.ico

The picture is a rounded blue box with a white arrow pointing down into a tray. Every image is
drawn afresh at its own size from the shapes' signed distance functions, so edges are smooth at
every size: a pixel's coverage is how far its centre lies inside the edge, in pixels. The images
are 32 bits per pixel with alpha: bitmaps up to 96 pixels, a PNG image at 256 pixels. The output
depends on nothing but this script (and zlib), so repeated builds give the same file.
"""

import math
import os
import struct
import sys
import zlib

BITMAP_SIZES = (16, 20, 24, 28, 32, 36, 40, 48, 56, 64, 72, 80, 96)
PNG_SIZE = 256

# Colours (red, green, blue) of the box from its top edge to its bottom edge, its rim, the arrow.
BOX_TOP = (72, 140, 222)
BOX_BOTTOM = (26, 82, 158)
BOX_RIM = (16, 52, 104)
ARROW = (255, 255, 255)


# --- Shapes, in units of the picture's width: (0, 0) top left, (1, 1) bottom right ----------

def rounded_box(px, py, cx, cy, half_w, half_h, radius):
    """Signed distance from (px, py) to a rounded rectangle: negative inside."""
    qx = abs(px - cx) - (half_w - radius)
    qy = abs(py - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def convex_polygon(px, py, corners):
    """Signed distance to a convex polygon given clockwise on screen (y down): the largest
    distance beyond any edge line. Exact inside and along the edges, slightly short of the true
    distance outside the corners, which is all the anti-aliasing needs."""
    distance = -math.inf
    for (ax, ay), (bx, by) in zip(corners, corners[1:] + corners[:1]):
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        # Outward normal of a clockwise edge (in y-down coordinates).
        nx, ny = ey / length, -ex / length
        distance = max(distance, (px - ax) * nx + (py - ay) * ny)
    return distance


ARROW_HEAD = [(0.50, 0.70), (0.25, 0.45), (0.75, 0.45)]


def box_distance(px, py):
    return rounded_box(px, py, 0.5, 0.5, 0.45, 0.45, 0.16)


def arrow_distance(px, py):
    shaft = rounded_box(px, py, 0.5, 0.325, 0.085, 0.145, 0.02)
    head = convex_polygon(px, py, ARROW_HEAD)
    tray = rounded_box(px, py, 0.5, 0.80, 0.25, 0.035, 0.03)
    return min(shaft, head, tray)


# --- Drawing -------------------------------------------------------------------------------

def coverage(distance_in_pixels):
    return min(max(0.5 - distance_in_pixels, 0.0), 1.0)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def draw(size):
    """The picture at `size` pixels square: rows from the top, each a list of RGBA tuples."""
    rim_width = max(1.0, size / 40.0)  # in pixels
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = (x + 0.5) / size, (y + 0.5) / size
            box_pixels = box_distance(px, py) * size
            alpha = coverage(box_pixels)
            if alpha == 0.0:
                row.append((0, 0, 0, 0))
                continue
            colour = mix(BOX_TOP, BOX_BOTTOM, py)
            colour = mix(BOX_RIM, colour, coverage(box_pixels + rim_width))
            colour = mix(colour, ARROW, coverage(arrow_distance(px, py) * size))
            row.append(tuple(round(c) for c in colour) + (round(alpha * 255),))
        rows.append(row)
    return rows


# --- File formats --------------------------------------------------------------------------

def bitmap_image(size):
    """An icon bitmap: BITMAPINFOHEADER (height doubled for the mask), BGRA rows from the bottom,
    then the 1-bit AND mask (set where the picture is transparent), rows padded to 32 bits."""
    rows = draw(size)
    mask_row_bytes = (size + 31) // 32 * 4
    colour_bytes = size * size * 4
    mask_bytes = mask_row_bytes * size
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         colour_bytes + mask_bytes, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
        bits = bytearray(mask_row_bytes)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_image(size):
    """A PNG image, 8-bit RGBA, every row with filter type 0."""
    raw = bytearray()
    for row in draw(size):
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def icon_file(images):
    """ICONDIR, one 16-byte ICONDIRENTRY per (size, data), then the image data in order."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in images:
        side = size if size < 256 else 0  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: make-icon.py OUTPUT.ico")
    output = argv[1]
    images = [(size, bitmap_image(size)) for size in BITMAP_SIZES]
    images.append((PNG_SIZE, png_image(PNG_SIZE)))
    temporary = output + ".tmp"
    with open(temporary, "wb") as file:
        file.write(icon_file(images))
    os.replace(temporary, output)


if __name__ == "__main__":
    main(sys.argv)
