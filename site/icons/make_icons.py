#!/usr/bin/env python3
"""Draws the directory-listing icons and writes them as GIF files.

Pure Python: each icon is drawn on a 20x22 canvas with a 16-colour palette
and written as a GIF89a image (transparent background, LZW-compressed).
Run it from anywhere; the files land beside this script:

    python3 make_icons.py
"""

from pathlib import Path

WIDTH, HEIGHT = 20, 22

# Palette index 0 is the transparent background.
CLEAR, BLACK, WHITE, GREY, RED, YELLOW, BLUE, GREEN = range(8)
DARK_GREY, SKY, DARK_GREEN, ORANGE = range(8, 12)
PALETTE = [
    (255, 255, 255), (0, 0, 0), (255, 255, 255), (192, 192, 192),
    (204, 0, 0), (240, 200, 64), (32, 72, 200), (40, 150, 60),
    (112, 112, 112), (150, 200, 255), (20, 90, 30), (230, 120, 20),
    (0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0),
]
PALETTE_BITS = 4


# -- drawing -----------------------------------------------------------------

class Canvas:
    def __init__(self):
        self.pixels = [[CLEAR] * WIDTH for _ in range(HEIGHT)]

    def put(self, x, y, colour):
        if 0 <= x < WIDTH and 0 <= y < HEIGHT:
            self.pixels[y][x] = colour

    def rect(self, x0, y0, x1, y1, colour):
        """Filled rectangle, corners inclusive."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, colour)

    def box(self, x0, y0, x1, y1, fill, outline=BLACK):
        self.rect(x0, y0, x1, y1, outline)
        self.rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, fill)

    def shape(self, inside, fill, outline=BLACK):
        """Fills every pixel where inside(x, y) holds; its border gets the outline."""
        for y in range(HEIGHT):
            for x in range(WIDTH):
                if not inside(x, y):
                    continue
                edge = any(not inside(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
                self.put(x, y, outline if edge else fill)

    def glyph(self, rows, x, y, colour):
        """Draws a bitmap given as strings; '#' marks a set pixel."""
        for dy, row in enumerate(rows):
            for dx, ch in enumerate(row):
                if ch == "#":
                    self.put(x + dx, y + dy, colour)


# A page with its top right corner folded over.
PAGE_LEFT, PAGE_RIGHT, PAGE_TOP, PAGE_BOTTOM, FOLD = 3, 16, 1, 20, 5


def on_page(x, y):
    if not (PAGE_LEFT <= x <= PAGE_RIGHT and PAGE_TOP <= y <= PAGE_BOTTOM):
        return False
    corner = PAGE_RIGHT - FOLD
    return not (x > corner and x - corner > y - PAGE_TOP)


def in_fold(x, y):
    corner = PAGE_RIGHT - FOLD
    return corner <= x <= PAGE_RIGHT and PAGE_TOP <= y <= PAGE_TOP + FOLD and x - corner <= y - PAGE_TOP


def page():
    c = Canvas()
    c.shape(on_page, WHITE)
    c.shape(in_fold, GREY)
    return c


def text_lines(c, lengths, y0=8, x0=5, colour=BLACK, step=2):
    for i, length in enumerate(lengths):
        c.rect(x0, y0 + i * step, x0 + length - 1, y0 + i * step, colour)


# -- the icons ----------------------------------------------------------------

def back():
    c = Canvas()
    # A return arrow: down from the top right, then left to the arrow head.
    c.rect(14, 3, 16, 12, BLACK)
    c.rect(7, 10, 16, 12, BLACK)
    for i in range(6):
        c.rect(2 + i, 11 - i, 2 + i, 11 + i, BLACK)
    return c


def folder():
    c = Canvas()
    c.box(2, 4, 9, 7, YELLOW)
    c.box(1, 6, 18, 18, YELLOW)
    c.rect(2, 7, 8, 7, YELLOW)  # the tab opens into the body
    c.rect(2, 8, 17, 8, ORANGE)
    return c


def alert_red():
    c = Canvas()
    cx, cy, r = 9.5, 10.5, 9.2
    c.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, RED, outline=BLACK)
    c.rect(9, 4, 10, 13, WHITE)
    c.rect(9, 15, 10, 16, WHITE)
    return c


def generic():
    return page()


def text():
    c = page()
    c.rect(5, 3, 9, 3, BLACK)
    c.rect(5, 5, 8, 5, BLACK)
    text_lines(c, [10, 8, 10, 9, 10, 6])
    return c


def layout():
    c = page()
    c.rect(5, 3, 9, 5, BLUE)  # heading
    c.box(5, 8, 9, 12, SKY, outline=BLUE)  # picture
    for y in (8, 10, 12):
        c.rect(11, y, 14, y, DARK_GREY)
    text_lines(c, [10, 7, 10], y0=14, colour=DARK_GREY)
    return c


def picture_frame(c, fill):
    c.box(4, 7, 15, 18, fill)


def image1():
    # Plain shapes: a red disc, a blue square, a green triangle.
    c = page()
    picture_frame(c, WHITE)
    c.shape(lambda x, y: (x - 7.5) ** 2 + (y - 10.5) ** 2 <= 5.5, RED, outline=RED)
    c.rect(10, 9, 13, 12, BLUE)
    for i in range(4):
        c.rect(8 - i, 14 + i, 9 + i, 14 + i, GREEN)
    return c


def image2():
    # A landscape: sky, sun and a green hill.
    c = page()
    picture_frame(c, SKY)
    c.shape(lambda x, y: (x - 12) ** 2 + (y - 10) ** 2 <= 3, YELLOW, outline=ORANGE)
    c.shape(lambda x, y: 5 <= x <= 14 and y <= 17 and (x - 8) ** 2 / 49 + (y - 19) ** 2 / 36 <= 1,
            GREEN, outline=DARK_GREEN)
    return c


def image3():
    # A photograph: a snowy mountain against the sky.
    c = page()
    picture_frame(c, SKY)
    for i in range(8):
        colour = WHITE if i < 3 else DARK_GREY
        c.rect(max(5, 9 - i), 9 + i, min(14, 10 + i), 9 + i, colour)
    c.rect(5, 17, 14, 17, DARK_GREEN)
    return c


def p():
    c = page()
    c.glyph([
        "#####.",
        "######",
        "##..##",
        "##..##",
        "######",
        "#####.",
        "##....",
        "##....",
        "##....",
    ], 6, 8, BLUE)
    return c


def script():
    # "</>" over a few lines of code.
    c = page()
    c.glyph(["..#", ".#.", "#..", ".#.", "..#"], 5, 9, GREEN)
    c.glyph(["...#", "..#.", ".#..", "#..."], 8, 9, GREEN)
    c.glyph(["#..", ".#.", "..#", ".#.", "#.."], 12, 9, GREEN)
    text_lines(c, [6, 9, 7], y0=15, colour=DARK_GREY)
    return c


DIGITS = {
    "0": ["###", "#.#", "#.#", "#.#", "###"],
    "1": [".#", "##", ".#", ".#", ".#"],
}


def binary():
    c = page()
    for row, digits in enumerate(("10", "01", "11")):
        x = 5
        for d in digits:
            c.glyph(DIGITS[d], x, 3 + row * 6, BLACK)
            x += len(DIGITS[d][0]) + 1
    return c


def compressed():
    c = page()
    for y in range(2, 14):
        c.rect(9 if y % 2 else 10, y, 9 if y % 2 else 10, y, DARK_GREY)
    c.box(8, 13, 11, 18, GREY)
    c.rect(9, 15, 10, 15, BLACK)
    return c


ICONS = {
    "back.gif": back,
    "folder.gif": folder,
    "alert.red.gif": alert_red,
    "generic.gif": generic,
    "image1.gif": image1,
    "image2.gif": image2,
    "image3.gif": image3,
    "text.gif": text,
    "layout.gif": layout,
    "p.gif": p,
    "script.gif": script,
    "binary.gif": binary,
    "compressed.gif": compressed,
}


# -- GIF writing --------------------------------------------------------------

def lzw_encode(indices, min_code_size):
    """Variable-width LZW as GIF wants it: LSB-first codes, clear code first."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out = bytearray()
    bit_buffer = bit_count = 0

    def emit(code, width):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += width
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def reset():
        return {}, end + 1, min_code_size + 1

    table, next_code, width = reset()
    emit(clear, width)
    prefix = indices[0]
    for pixel in indices[1:]:
        key = (prefix, pixel)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix, width)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            # the decoder widens its codes one entry later than it adds them
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = reset()
        prefix = pixel
    emit(prefix, width)
    if next_code + 1 > (1 << width) and width < 12:
        width += 1
    emit(end, width)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def gif_bytes(canvas):
    def u16(value):
        return value.to_bytes(2, "little")

    size_bits = PALETTE_BITS - 1
    data = bytearray(b"GIF89a")
    data += u16(WIDTH) + u16(HEIGHT) + bytes([0x80 | size_bits << 4 | size_bits, CLEAR, 0])
    for rgb in PALETTE:
        data += bytes(rgb)
    # Graphic control extension: index CLEAR is transparent.
    data += bytes([0x21, 0xF9, 4, 0x01, 0, 0, CLEAR, 0])
    data += b"\x2c" + u16(0) + u16(0) + u16(WIDTH) + u16(HEIGHT) + b"\x00"
    min_code_size = max(2, PALETTE_BITS)
    encoded = lzw_encode([i for row in canvas.pixels for i in row], min_code_size)
    data.append(min_code_size)
    for start in range(0, len(encoded), 255):
        block = encoded[start:start + 255]
        data.append(len(block))
        data += block
    data += b"\x00\x3b"
    return bytes(data)


def main():
    here = Path(__file__).resolve().parent
    for name, draw in ICONS.items():
        (here / name).write_bytes(gif_bytes(draw()))
        print(name)


if __name__ == "__main__":
    main()
