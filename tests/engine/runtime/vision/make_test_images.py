#!/usr/bin/python3
"""Writes the image decoder's oracle fixtures into a folder.

    make_test_images.py OUT_DIR CONVERT

PNG files are compared with libpng by the test; for every BMP and PPM this writes NAME.rgb,
Pillow's decoding as "<width> <height>\n" followed by the RGB bytes. refused.txt lists
"file<TAB>expected error text" for the files our decoder must refuse. CONVERT is
ImageMagick's convert, called by its package path.
"""
import os
import random
import struct
import subprocess
import sys
import zlib

from PIL import Image

out, convert = sys.argv[1], sys.argv[2]
rng = random.Random(20)


def path(name):
    return os.path.join(out, name)


def picture(mode, w, h):
    """A gradient with noise and flat areas, so filters and matches all matter."""
    im = Image.new("RGBA", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            if (x // 8 + y // 8) % 3 == 0:
                px[x, y] = (200, 30, 90, 255)
            else:
                px[x, y] = ((x * 7 + rng.randrange(4)) % 256, (y * 5) % 256, (x * y) % 256, (x * 3 + y) % 256)
    return im.convert(mode) if mode != "RGBA" else im


def dump_rgb(src):
    im = Image.open(path(src))
    im.load()
    rgb = im.convert("RGB")
    with open(path(src + ".rgb"), "wb") as f:
        f.write(b"%d %d\n" % rgb.size)
        f.write(rgb.tobytes())


def split_idat(src, dst, size):
    data = open(path(src), "rb").read()
    pos, chunks, idat = 8, [], b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IDAT":
            idat += body
            continue
        if kind == b"IEND":
            for i in range(0, len(idat), size):
                part = idat[i:i + size]
                chunks.append(struct.pack(">I", len(part)) + b"IDAT" + part +
                              struct.pack(">I", zlib.crc32(b"IDAT" + part)))
        chunks.append(struct.pack(">I", length) + kind + body + data[pos - 4:pos])
    open(path(dst), "wb").write(data[:8] + b"".join(chunks))


refused = []

# Colour types 0, 2, 3 (with transparency), 4, 6 at several levels.
for mode, tag in (("L", "grey"), ("RGB", "rgb"), ("LA", "grey_alpha"), ("RGBA", "rgba")):
    im = picture(mode, 61, 37)
    for level in (0, 1, 6, 9):
        im.save(path("pil_%s_l%d.png" % (tag, level)), compress_level=level)
pal = picture("RGB", 45, 30).convert("P", palette=Image.ADAPTIVE, colors=40)
pal.info["transparency"] = bytes([0, 128] + [255] * 38)
pal.save(path("pil_palette_trns.png"), transparency=bytes([0, 128] + [255] * 38))
pal.save(path("pil_palette.png"))

# Filters 0-4 at level 9, by ImageMagick's quality digits.
picture("RGB", 70, 50).save(path("source.png"))
picture("RGBA", 33, 20).save(path("source_rgba.png"))
for f in range(5):
    subprocess.run([convert, path("source.png"), "-quality", "9%d" % f, path("im_filter%d.png" % f)], check=True)
    subprocess.run([convert, path("source_rgba.png"), "-quality", "9%d" % f, path("im_rgba_filter%d.png" % f)],
                   check=True)
subprocess.run([convert, path("source.png"), "-quality", "15", path("im_level1_paeth.png")], check=True)
subprocess.run([convert, path("source.png"), "-quality", "05", path("im_adaptive.png")], check=True)
split_idat("pil_rgb_l6.png", "split_idat.png", 97)
big = picture("RGB", 400, 300)
big.save(path("pil_big.png"))

# Refused PNGs.
subprocess.run([convert, path("source.png"), "-depth", "16", "PNG48:" + path("im_16bit.png")], check=True)
refused.append(("im_16bit.png",
                "unsupported PNG bit depth or Adam7 interlace (expected 8-bit non-interlaced PNG)"))
subprocess.run([convert, path("source.png"), "-interlace", "PNG", path("im_interlaced.png")], check=True)
refused.append(("im_interlaced.png",
                "unsupported PNG bit depth or Adam7 interlace (expected 8-bit non-interlaced PNG)"))
for name, fmt in (("pil.jpg", "JPEG"), ("pil.gif", "GIF"), ("pil.webp", "WEBP")):
    picture("RGB", 20, 10).save(path(name), fmt)
    refused.append((name, "unsupported image format; send PNG, BMP, or PPM "
                          "(Halvoren Studio automatically converts JPG/WebP to PNG)"))

# BMP 24 and 32 bits, bottom-up as written and top-down by rewriting the rows.
for mode, bits, w in (("RGB", 24, 37), ("RGBA", 32, 37), ("RGB", 24, 1), ("RGB", 24, 2)):
    name = "pil_%d_w%d.bmp" % (bits, w)
    picture(mode, w, 13).save(path(name))
    dump_rgb(name)
    data = bytearray(open(path(name), "rb").read())
    offset, = struct.unpack("<I", data[10:14])
    height, = struct.unpack("<i", data[22:26])
    row = (w * bits // 8 + 3) // 4 * 4
    rows = [data[offset + i * row: offset + (i + 1) * row] for i in range(height)]
    data[offset:offset + row * height] = b"".join(reversed(rows))
    data[22:26] = struct.pack("<i", -height)
    top = "top_" + name
    open(path(top), "wb").write(bytes(data))
    dump_rgb(top)

# PPM as Pillow writes it and with comments in the header.
picture("RGB", 23, 17).save(path("pil.ppm"))
dump_rgb("pil.ppm")
im = picture("RGB", 9, 4)
with open(path("comments.ppm"), "wb") as f:
    f.write(b"P6\n# made for the test\n9 # width\n4\n#max\n255\n" + im.tobytes() + b"trailing")
dump_rgb("comments.ppm")

with open(path("refused.txt"), "w") as f:
    for name, text in refused:
        f.write("%s\t%s\n" % (name, text))
