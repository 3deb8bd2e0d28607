#!/usr/bin/env python3
"""Writes PNG files of every colour type and bit depth with Pillow, each next to NAME.rgba:
the pixels the reader must give (RGBA bytes, rows top to bottom), worked out here from the
source samples rather than from Pillow's own conversions.

usage: gen_png_fixtures.py OUTDIR
"""
import os
import struct
import sys
import zlib

from PIL import Image, PngImagePlugin

W, H = 7, 5  # odd sizes exercise partial bytes of packed rows


def save(out, name, img, expected, **params):
    img.save(os.path.join(out, name + ".png"), **params)
    with open(os.path.join(out, name + ".rgba"), "wb") as f:
        f.write(bytes(expected))


def grey_values(levels):
    return [((x * 3 + y * 5) % levels) for y in range(H) for x in range(W)]


def main(out):
    os.makedirs(out, exist_ok=True)

    # Greyscale 1 bit ("1" mode): black and white.
    vals = grey_values(2)
    img = Image.new("1", (W, H))
    img.putdata([v * 255 for v in vals])
    save(out, "grey1", img, [c for v in vals for c in (v * 255,) * 3 + (255,)])

    # Greyscale 8 bit.
    vals = [(x * 37 + y * 11) % 256 for y in range(H) for x in range(W)]
    img = Image.new("L", (W, H))
    img.putdata(vals)
    save(out, "grey8", img, [c for v in vals for c in (v, v, v, 255)])

    # Greyscale 8 bit with a tRNS chunk: the reader ignores it (fully opaque).
    save(out, "grey8_trns", img, [c for v in vals for c in (v, v, v, 255)], transparency=vals[0])

    # Greyscale 16 bit: the high byte of each sample.
    vals16 = [(x * 9000 + y * 4111) % 65536 for y in range(H) for x in range(W)]
    img = Image.new("I;16", (W, H))
    img.putdata(vals16)
    save(out, "grey16", img, [c for v in vals16 for c in (v >> 8,) * 3 + (255,)])

    # Greyscale with alpha, 8 bit.
    la = [((x * 40) % 256, (y * 60 + x) % 256) for y in range(H) for x in range(W)]
    img = Image.new("LA", (W, H))
    img.putdata(la)
    save(out, "greyalpha8", img, [c for g, a in la for c in (g, g, g, a)])

    # Truecolour 8 bit.
    rgb = [((x * 36) % 256, (y * 50) % 256, (x * y * 7) % 256) for y in range(H) for x in range(W)]
    img = Image.new("RGB", (W, H))
    img.putdata(rgb)
    save(out, "rgb8", img, [c for p in rgb for c in p + (255,)])

    # Truecolour with alpha 8 bit.
    rgba = [((x * 36) % 256, (y * 50) % 256, (x * y * 7) % 256, (x * 30 + y) % 256)
            for y in range(H) for x in range(W)]
    img = Image.new("RGBA", (W, H))
    img.putdata(rgba)
    save(out, "rgba8", img, [c for p in rgba for c in p])

    # Palette at 1, 2, 4 and 8 bits, with and without transparency.
    for bits in (1, 2, 4, 8):
        n = 1 << bits
        palette = []
        for i in range(n):
            palette += [(i * 67) % 256, (i * 101 + 13) % 256, (255 - i * 3) % 256]
        idx = [((x + 2 * y) % n) for y in range(H) for x in range(W)]
        img = Image.new("P", (W, H))
        img.putpalette(palette)
        img.putdata(idx)
        save(out, "pal%d" % bits, img,
             [c for i in idx for c in palette[i * 3:i * 3 + 3] + [255]], bits=bits)
        if bits >= 2:
            alphas = bytes((i * 90) % 256 for i in range(2))  # tRNS for the first two entries
            save(out, "pal%d_trns" % bits, img,
                 [c for i in idx for c in palette[i * 3:i * 3 + 3] + [alphas[i] if i < 2 else 255]],
                 bits=bits, transparency=alphas)

    # Ancillary chunks (text, gamma, physical size) around the image data.
    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", "ancillary chunks are skipped")
    img = Image.new("RGB", (W, H))
    img.putdata(rgb)
    save(out, "rgb8_text", img, [c for p in rgb for c in p + (255,)], pnginfo=info, dpi=(72, 72))

    # Depths Pillow does not write: 2 and 4 bit grey, 16 bit grey+alpha, truecolour and
    # truecolour with alpha, built here by hand with Sub, Up, Average and Paeth filtered rows.
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    def write_raw(name, colour, depth, rows, expected, split=False):
        ihdr = struct.pack(">IIBBBBB", W, H, depth, colour, 0, 0, 0)
        body = zlib.compress(b"".join(rows), 9)
        parts = [body[i:i + 7] for i in range(0, len(body), 7)] if split else [body]
        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
        for p in parts:
            data += chunk(b"IDAT", p)
        data += chunk(b"IEND", b"")
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + ".rgba"), "wb") as f:
            f.write(bytes(expected))

    def filtered(raw_rows, bpp):
        prev = bytes(len(raw_rows[0]))
        result = []
        for y, row in enumerate(raw_rows):
            f = y % 5
            enc = bytearray()
            for x, r in enumerate(row):
                a = row[x - bpp] if x >= bpp else 0
                b = prev[x]
                c = prev[x - bpp] if x >= bpp else 0
                if f == 0:
                    pred = 0
                elif f == 1:
                    pred = a
                elif f == 2:
                    pred = b
                elif f == 3:
                    pred = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                enc.append((r - pred) & 255)
            result.append(bytes([f]) + bytes(enc))
            prev = row
        return result

    def pack(samples, depth):
        out_bytes = bytearray()
        acc, nbits = 0, 0
        for s in samples:
            acc = (acc << depth) | s
            nbits += depth
            if nbits == 8:
                out_bytes.append(acc)
                acc, nbits = 0, 0
        if nbits:
            out_bytes.append(acc << (8 - nbits))
        return bytes(out_bytes)

    for depth in (2, 4):
        levels = 1 << depth
        vals = grey_values(levels)
        rows = [pack(vals[y * W:(y + 1) * W], depth) for y in range(H)]
        exp = [c for v in vals for c in (v * 255 // (levels - 1),) * 3 + (255,)]
        write_raw("grey%d" % depth, 0, depth, filtered(rows, 1), exp, split=True)

    def sample16(x, y, k):
        return (x * 7919 + y * 104729 + k * 15485863) % 65536

    for name, colour, ch in (("greyalpha16", 4, 2), ("rgb16", 2, 3), ("rgba16", 6, 4)):
        rows, exp = [], []
        for y in range(H):
            row = bytearray()
            for x in range(W):
                s = [sample16(x, y, k) for k in range(ch)]
                for v in s:
                    row += struct.pack(">H", v)
                hi = [v >> 8 for v in s]
                if ch == 2:
                    exp += [hi[0], hi[0], hi[0], hi[1]]
                elif ch == 3:
                    exp += hi + [255]
                else:
                    exp += hi
            rows.append(bytes(row))
        write_raw(name, colour, 16, filtered(rows, ch * 2), exp)

    # 8-bit RGBA with every filter type, the rows as the reader must rebuild them.
    rows = [bytes(((x * 31 + y * 17 + k * 59) % 256) for x in range(W) for k in range(4)) for y in range(H)]
    write_raw("rgba8_filters", 6, 8, filtered(rows, 4), [b for r in rows for b in r], split=True)


if __name__ == "__main__":
    main(sys.argv[1])
