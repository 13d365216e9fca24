#!/usr/bin/env python3
"""Draws the program's logo (logo.bmp) and icon (vestran.ico) with the standard library only."""
# Run from anywhere: python3 resources/make_art.py [output-dir]. The output is
# deterministic, so the committed files can be checked against a fresh run.
import os
import struct
import sys

LOGO_W, LOGO_H = 226, 146
ICON_SIZE = 32

# 5 x 7 capitals, one string per row, '#' lit.
GLYPHS = {
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "I": [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
}


def lerp(a, b, t):
    return int(round(a + (b - a) * t))


def palette():
    """256 RGB entries: a 128-step background ramp, greys, an orange ramp, white."""
    colours = []
    for i in range(128):  # navy to teal
        t = i / 127
        colours.append((lerp(12, 20, t), lerp(24, 110, t), lerp(64, 130, t)))
    for i in range(64):  # greys for the disk body and shutter
        v = lerp(40, 220, i / 63)
        colours.append((v, v, lerp(v, min(255, v + 12), 0.5)))
    for i in range(63):  # orange for the signal trace and accents
        t = i / 62
        colours.append((lerp(120, 255, t), lerp(50, 170, t), lerp(10, 40, t)))
    colours.append((255, 255, 255))
    assert len(colours) == 256
    return colours


BG, GREY, ORANGE, WHITE = 0, 128, 192, 255


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0] * w for _ in range(h)]  # row 0 is the top

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, c)

    def text(self, x, y, s, scale, c):
        for ch in s:
            rows = GLYPHS[ch]
            for gy, row in enumerate(rows):
                for gx, bit in enumerate(row):
                    if bit == "#":
                        self.rect(x + gx * scale, y + gy * scale,
                                  x + (gx + 1) * scale, y + (gy + 1) * scale, c)
            x += 6 * scale
        return x


def draw_floppy(cv, x, y, size, body, shutter, label, hole):
    """A 3.5-inch disk seen from the front: body with a cut corner, shutter, label."""
    cut = size // 8
    for yy in range(size):
        for xx in range(size):
            if xx - (size - cut) > yy:
                continue  # the cut top-right corner
            cv.put(x + xx, y + yy, body + (yy * 8) // size)
    sw = size * 9 // 16
    sx = x + (size - sw) // 2
    cv.rect(sx, y, sx + sw, y + size * 5 // 16, shutter)
    cv.rect(sx + sw * 5 // 8, y + size // 32 + 1, sx + sw * 5 // 8 + max(2, size // 10),
            y + size * 5 // 16 - size // 32 - 1, hole)
    m = size // 8
    cv.rect(x + m, y + size * 7 // 16, x + size - m, y + size - m // 2, label)
    for i in range(3):  # ruled lines on the label
        ly = y + size * 9 // 16 + i * size // 8
        cv.rect(x + m + 3, ly, x + size - m - 3, ly + 1, GREY + 20)


def logo():
    cv = Canvas(LOGO_W, LOGO_H)
    for y in range(LOGO_H):
        for x in range(LOGO_W):
            t = (y * 90 + x * 37) // (LOGO_H * 90 // 127 + LOGO_W * 37 // 127)
            stripe = 6 if (x + y) % 24 < 2 else 0
            cv.px[y][x] = BG + min(127, t + stripe)
    cv.rect(0, 0, LOGO_W, 2, WHITE)
    cv.rect(0, LOGO_H - 2, LOGO_W, LOGO_H, WHITE)
    draw_floppy(cv, 10, 30, 62, GREY + 8, GREY + 52, WHITE, GREY)
    cv.text(84, 30, "VIRTUAL", 2, WHITE)
    cv.text(84, 52, "VESTRAN", 3, ORANGE + 62)
    # A serial line's square wave: the link the unit serves.
    level, x = 0, 84
    pattern = [1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0]
    base = 104
    for bit in pattern:
        y = base - bit * 14
        if (base - level * 14) != y:
            cv.rect(x, min(y, base - level * 14), x + 2, max(y, base - level * 14) + 2, ORANGE + 40)
        cv.rect(x, y, x + 9, y + 2, ORANGE + 40)
        level, x = bit, x + 9
    cv.rect(84, 118, 84 + 126, 120, GREY + 40)
    return cv


def write_bmp8(path, cv, colours):
    stride = (cv.w + 3) & ~3
    pixels = bytearray()
    for y in range(cv.h - 1, -1, -1):  # bottom-up rows
        row = bytes(cv.px[y])
        pixels += row + b"\0" * (stride - cv.w)
    pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in colours)
    offset = 14 + 40 + len(pal)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, cv.w, cv.h, 1, 8, 0, len(pixels), 2835, 2835, 256, 256)
    with open(path, "wb") as f:
        f.write(header + info + pal + pixels)


def icon_pixels(colours):
    cv = Canvas(ICON_SIZE, ICON_SIZE)
    for y in range(ICON_SIZE):
        for x in range(ICON_SIZE):
            cv.px[y][x] = BG + min(127, (x + y) * 2)
    draw_floppy(cv, 3, 3, 26, GREY + 12, GREY + 54, WHITE, GREY)
    cv.rect(9, 20, 23, 22, ORANGE + 50)  # the signal accent on the label
    return [[colours[c] for c in row] for row in cv.px]


def write_ico24(path, rgb):
    n = ICON_SIZE
    xor = bytearray()
    for y in range(n - 1, -1, -1):
        for (r, g, b) in rgb[y]:
            xor += bytes((b, g, r))
    mask_stride = ((n + 31) // 32) * 4
    and_mask = b"\0" * (mask_stride * n)  # fully opaque
    info = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 24, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    image = info + xor + and_mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", n, n, 0, 0, 1, 24, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(icondir + entry + image)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    colours = palette()
    write_bmp8(os.path.join(out, "logo.bmp"), logo(), colours)
    write_ico24(os.path.join(out, "vestran.ico"), icon_pixels(colours))


if __name__ == "__main__":
    main()
