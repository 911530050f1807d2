#!/usr/bin/env python3
"""meter_pixels.py XWD PNG X Y WIDTH HEIGHT PAGE TEXT[,TEXT...]

Looks at a rectangle of a window dump (`xwd -id`, ZPixmap, 24 or 32 bits per pixel) where the
meters draw peak texts over a page of one colour, and saves the dump as PNG. Every pixel there
must be the page (#RRGGBB) or one of the texts' colours laid over it with some coverage, as the
meters' transparent pixels composited over the page give; anything else (the window's own
background showing through) is reported. Exit status: 0 when all pixels are page or text and
text was found, 1 when some are neither, 2 when neither the page nor text is there yet.

meter_pixels.py --same A.xwd AX AY B.xwd BX BY WIDTH HEIGHT

Compares the WIDTH x HEIGHT rectangle at (AX, AY) of dump A with the one at (BX, BY) of dump B,
the latter moved by up to 3 pixels each way for the closest match (the two places are computed
from page layouts that may round apart). Exit status 0 when some placement matches within the
tolerance per channel, 1 otherwise."""
import collections
import struct
import sys
import zlib

TOLERANCE = 8  # per channel, for rounding in the blend


def read_xwd(path):
    data = open(path, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, pixmap_format, width, height = header[0], header[2], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    red_mask, green_mask, blue_mask = header[14], header[15], header[16]
    ncolors = header[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise SystemExit("unsupported xwd: format %d, %d bits per pixel" % (pixmap_format, bits_per_pixel))
    pixels = data[header_size + ncolors * 12:]
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        row = []
        for x in range(width):
            value = int.from_bytes(line[x * step:(x + 1) * step], order)
            row.append(((value & red_mask) >> rs, (value & green_mask) >> gs, (value & blue_mask) >> bs))
        rows.append(row)
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def coverage(pixel, page, text):
    """The coverage with which `text` over `page` gives `pixel`, or None when no coverage does."""
    spans = [t - p for t, p in zip(text, page)]
    widest = max(range(3), key=lambda c: abs(spans[c]))
    a = min(1.0, max(0.0, (pixel[widest] - page[widest]) / spans[widest]))
    if all(abs(pixel[c] - (page[c] + a * spans[c])) <= TOLERANCE for c in range(3)):
        return a
    return None


def same(argv):
    if len(argv) != 10:
        raise SystemExit(__doc__)
    _, a_height, a_rows = read_xwd(argv[2])
    _, b_height, b_rows = read_xwd(argv[5])
    ax, ay, bx, by, w, h = (int(v) for v in (argv[3], argv[4], argv[6], argv[7], argv[8], argv[9]))
    best = None
    for dy in range(-3, 4):
        for dx in range(-3, 4):
            worst = 0
            for y in range(h):
                for x in range(w):
                    a = a_rows[ay + y][ax + x]
                    b = b_rows[by + dy + y][bx + dx + x]
                    worst = max(worst, max(abs(a[c] - b[c]) for c in range(3)))
            if best is None or worst < best[0]:
                best = (worst, dx, dy)
    worst, dx, dy = best
    print("closest at (%+d, %+d): largest difference %d per channel" % (dx, dy, worst))
    return 0 if worst <= TOLERANCE else 1


def main(argv):
    if len(argv) > 1 and argv[1] == "--same":
        return same(argv)
    if len(argv) != 9:
        raise SystemExit(__doc__)
    width, height, rows = read_xwd(argv[1])
    write_png(argv[2], width, height, rows)
    x0, y0, w, h = (int(v) for v in argv[3:7])
    page = colour(argv[7])
    texts = [colour(t) for t in argv[8].split(",")]
    strangers = collections.Counter()
    text_pixels = 0
    page_pixels = 0
    for y in range(y0, min(y0 + h, height)):
        for x in range(x0, min(x0 + w, width)):
            pixel = rows[y][x]
            page_pixels += pixel == page
            covered = [a for a in (coverage(pixel, page, t) for t in texts) if a is not None]
            if not covered:
                strangers[pixel] += 1
            elif max(covered) >= 0.5:
                text_pixels += 1
    if page_pixels == 0:
        print("no page at (%d, %d) %dx%d yet" % (x0, y0, w, h))
        return 2
    if strangers:
        worst = ", ".join("#%02x%02x%02x x%d" % (p + (n,)) for p, n in strangers.most_common(3))
        print("%d pixels at (%d, %d) %dx%d are neither the page nor text over it: %s"
              % (sum(strangers.values()), x0, y0, w, h, worst))
        return 1
    if text_pixels < 20:
        print("no peak text at (%d, %d) %dx%d yet" % (x0, y0, w, h))
        return 2
    print("%d text pixels over the page at (%d, %d) %dx%d" % (text_pixels, x0, y0, w, h))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
