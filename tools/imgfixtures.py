#!/usr/bin/python3
"""Writes the BMP, TGA and JPEG test images into a directory.

For every case NAME it writes NAME.in (the file to decode) and, when the
decode must succeed, NAME.rgba: u32 width, u32 height (little-endian), then
the expected pixels as R, G, B, A rows from the top of the picture down.

Hand-made files are written byte by byte from the format layouts; the
variants that Pillow can write are written by Pillow, and the JPEG reference
pixels come from djpeg, so that neither side is checked against itself.
"""
import io
import os
import struct
import subprocess
import sys

OUT = sys.argv[1] if len(sys.argv) > 1 else "."


def picture(w, h, seed=0):
    """Rows top-down of (r, g, b); colours stay clear of the bitmap colour key."""
    return [[((x * 53 + y * 29 + seed * 7) % 230 + 5,
              (x * 17 + y * 71 + seed * 13) % 250,
              (x * 89 + y * 11 + seed * 3) % 230 + 10) for x in range(w)] for y in range(h)]


def rgba_of(rows, alpha=255):
    return [[(r, g, b, alpha) for (r, g, b) in row] for row in rows]


def keyed(r, g, b):
    return (0, 0, 0, 0) if (r >= 240 and g < 11 and b >= 240) else (r, g, b, 255)


def save(name, data, expected=None):
    with open(os.path.join(OUT, name + ".in"), "wb") as f:
        f.write(data)
    if expected is not None:
        h = len(expected)
        w = len(expected[0])
        with open(os.path.join(OUT, name + ".rgba"), "wb") as f:
            f.write(struct.pack("<II", w, h))
            for row in expected:
                for px in row:
                    f.write(bytes(px))


# ---- BMP, byte by byte -------------------------------------------------

def bmp_bytes(w, h, bits, rows_bottom_up, palette=None, compression=0, height_field=None,
              pixel_offset=None, info_size=40):
    """rows_bottom_up: list of raw row byte strings (unpadded)."""
    pal = b""
    if palette is not None:
        pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    pixels = b""
    for row in rows_bottom_up:
        pixels += row + b"\0" * ((4 - len(row) % 4) % 4)
    offset = 14 + info_size + len(pal) if pixel_offset is None else pixel_offset
    info = struct.pack("<IiiHHIIiiII", info_size, w, h if height_field is None else height_field, 1, bits,
                       compression, len(pixels), 2835, 2835, len(palette or []), 0)
    info += b"\0" * (info_size - len(info))
    head = b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pal) + len(pixels), 0, 0, offset)
    return head + info + pal + pixels


def bmp24(rows_top_down):
    h = len(rows_top_down)
    w = len(rows_top_down[0])
    raw = [b"".join(bytes((b, g, r)) for (r, g, b) in row) for row in reversed(rows_top_down)]
    return bmp_bytes(w, h, 24, raw)


def bmp8(index_rows_top_down, palette):
    h = len(index_rows_top_down)
    w = len(index_rows_top_down[0])
    raw = [bytes(row) for row in reversed(index_rows_top_down)]
    return bmp_bytes(w, h, 8, raw, palette=palette)


def write_bmp_cases():
    for w in (1, 2, 3, 4):
        rows = picture(w, 3, seed=w)
        save("bmp24_w%d" % w, bmp24(rows), rgba_of(rows))
        palette = [c for row in picture(16, 16, seed=9) for c in row]
        idx = [[(x * 7 + y * 3 + w) % 256 for x in range(w)] for y in range(3)]
        save("bmp8_w%d" % w, bmp8(idx, palette), [[palette[i] + (255,) for i in row] for row in idx])

    key_rows = [[(250, 5, 250), (239, 5, 250), (240, 10, 240)],
                [(240, 11, 240), (255, 0, 255), (250, 5, 239)]]
    save("bmp24_key", bmp24(key_rows), [[keyed(*p) for p in row] for row in key_rows])
    key_pal = [(250, 5, 250), (239, 5, 250)] + [(i, i, i) for i in range(254)]
    save("bmp8_key", bmp8([[0, 1, 2]], key_pal), [[keyed(*key_pal[i]) for i in (0, 1, 2)]])

    save("bmp16", bmp_bytes(2, 2, 16, [b"\0" * 4] * 2))
    save("bmp32", bmp_bytes(2, 2, 32, [b"\0" * 8] * 2))
    save("bmp_bits_negative", bmp_bytes(2, 2, 0xFFF0, [b"\0" * 8] * 2))
    save("bmp_rle8", bmp_bytes(2, 2, 8, [b"\0\0"] * 2, palette=[(1, 2, 3)] * 256, compression=1))
    save("bmp_bitfields", bmp_bytes(2, 2, 24, [b"\0" * 6] * 2, compression=3))
    save("bmp_topdown", bmp_bytes(2, 2, 24, [b"\0" * 6] * 2, height_field=-2))
    save("bmp_width0", bmp_bytes(0, 2, 24, [b"", b""]))
    save("bmp_huge", bmp_bytes(65536, 65536, 24, [b"\0" * 6]))
    full = bmp24(picture(4, 4))
    save("bmp_truncated", full[:-1])
    save("bmp_offset_past_end", bmp_bytes(1, 1, 24, [b"\0\0\0"], pixel_offset=0xFFFFFFF0))
    save("bmp_short", full[:53])
    save("bmp_magic", b"BN" + full[2:])
    save("bmp_core_header", bmp_bytes(2, 2, 24, [b"\0" * 6] * 2, info_size=12))
    # Headers that claim more than their file holds or a texture takes.
    save("bmp_claims_8000", bmp_bytes(8000, 8000, 24, [b"\0" * 24000]))
    save("bmp8_claims_8000", bmp_bytes(8000, 8000, 8, [b"\0" * 8000], palette=[(1, 2, 3)] * 256))
    save("bmp_wider_than_texture", bmp_bytes(9000, 1, 24, [b"\0" * 27000]))


# ---- TGA, byte by byte -------------------------------------------------

def tga_header(image_type, w, h, bits, top_down=False, id_len=0, cmap_type=0):
    return struct.pack("<BBBHHBHHHHBB", id_len, cmap_type, image_type, 0, 0, 0, 0, 0, w, h, bits,
                       (0x20 if top_down else 0) | (8 if bits == 32 else 0))


def tga_pixel(px, bits):
    r, g, b, a = px
    if bits == 8:
        return bytes((r,))
    if bits == 24:
        return bytes((b, g, r))
    return bytes((b, g, r, a))


def stored_rows(rows_top_down, top_down):
    return rows_top_down if top_down else list(reversed(rows_top_down))


def tga_raw(image_type, rows, bits, top_down, id_field=b""):
    h = len(rows)
    w = len(rows[0])
    body = b"".join(tga_pixel(px, bits) for row in stored_rows(rows, top_down) for px in row)
    return tga_header(image_type, w, h, bits, top_down, len(id_field)) + id_field + body


def rle_packets(pixels, bits, plan):
    """plan: list of ('run'|'raw', count) over the stored pixel sequence."""
    out = b""
    pos = 0
    for kind, count in plan:
        if kind == "run":
            out += bytes((0x80 | (count - 1),)) + tga_pixel(pixels[pos], bits)
        else:
            out += bytes((count - 1,)) + b"".join(tga_pixel(p, bits) for p in pixels[pos:pos + count])
        pos += count
    return out


def write_tga_cases():
    pic = picture(3, 4, seed=5)
    alpha_pic = [[(r, g, b, (r + g) % 256) for (r, g, b) in row] for row in pic]
    grey = [[(v, v, v, 255) for v in ((x * 40 + y * 15) % 256 for x in range(3))] for y in range(4)]
    for orient, top in (("bottom", False), ("top", True)):
        save("tga2_24_" + orient, tga_raw(2, rgba_of(pic), 24, top), rgba_of(pic))
        save("tga2_32_" + orient, tga_raw(2, alpha_pic, 32, top), alpha_pic)
        save("tga3_8_" + orient, tga_raw(3, grey, 8, top), grey)
    save("tga2_24_id", tga_raw(2, rgba_of(pic), 24, False, id_field=b"hello"), rgba_of(pic))

    # 3 x 2 picture stored as X Y A | A A A: a run of 4 crosses the first stored row's end.
    a = (10, 20, 30, 255)
    stored = [(1, 2, 3, 255), (4, 5, 6, 255), a, a, a, a]
    body = rle_packets(stored, 24, [("raw", 2), ("run", 4)])
    for orient, top in (("bottom", False), ("top", True)):
        rows = [stored[0:3], stored[3:6]]
        save("tga10_24_cross_" + orient, tga_header(10, 3, 2, 24, top) + body, stored_rows(rows, top))
    seq = [p for row in stored_rows(alpha_pic, False) for p in row]
    body = rle_packets(seq, 32, [("raw", 5), ("run", 1), ("raw", 6)])
    save("tga10_32", tga_header(10, 3, 4, 32) + body, alpha_pic)
    # The last run covers 8 pixels where 2 remain: decoding stops at the image's end.
    over = bytes((0x80 | 7, 9, 8, 7))
    save("tga10_overrun", tga_header(10, 2, 1, 24) + over, [[(7, 8, 9, 255)] * 2])
    raw_over = bytes((3,)) + bytes(range(12))
    save("tga10_raw_overrun", tga_header(10, 2, 1, 24) + raw_over, [[(2, 1, 0, 255), (5, 4, 3, 255)]])

    save("tga10_cut_in_packet", tga_header(10, 4, 1, 24) + bytes((3,)) + bytes(7))
    save("tga10_cut_before_packet", tga_header(10, 4, 1, 24) + bytes((0x81, 1, 2, 3)))
    save("tga10_cut_in_run_pixel", tga_header(10, 2, 1, 24) + bytes((0x81, 1, 2)))
    save("tga2_truncated", tga_raw(2, rgba_of(pic), 24, False)[:-1])
    save("tga2_16", tga_header(2, 2, 2, 16) + bytes(8))
    save("tga3_16", tga_header(3, 2, 2, 16) + bytes(8))
    # A grey image of an illegal depth meets the id and length checks first.
    save("tga3_16_cut", tga_header(3, 2, 2, 16) + bytes(7))
    save("tga3_16_id_past_end", tga_header(3, 2, 2, 16, id_len=10) + bytes(8))
    save("tga_type1", tga_header(1, 2, 2, 8, cmap_type=1) + bytes(4))
    save("tga_cmap", tga_header(2, 2, 2, 24, cmap_type=1) + bytes(12))
    save("tga10_8", tga_header(10, 2, 2, 8) + bytes(4))
    save("tga_width0", tga_header(2, 0, 2, 24))
    save("tga_short", tga_header(2, 2, 2, 24)[:17])
    save("tga_id_past_end", tga_header(2, 1, 1, 24, id_len=200) + bytes(3))
    save("tga_huge", tga_header(2, 65535, 65535, 24) + bytes(3))
    # 1 GiB of pixels announced by a four-byte body: refused before allocating.
    save("tga10_big_tiny", tga_header(10, 8192, 8192, 24) + bytes((0xFF, 1, 2, 3)))
    save("tga2_claims_8000", tga_header(2, 8000, 8000, 32) + bytes(32000))
    save("tga3_claims_8000", tga_header(3, 8000, 8000, 8) + bytes(8000))
    save("tga_wider_than_texture", tga_header(2, 9000, 1, 24) + bytes(27000))
    save("tga10_taller_than_texture", tga_header(10, 1, 9000, 24) + bytes((0xFF, 1, 2, 3)) * 71)


# ---- Pillow writes -----------------------------------------------------

def pil_cases():
    from PIL import Image

    def image_of(rows, mode="RGB"):
        h = len(rows)
        w = len(rows[0])
        img = Image.new(mode, (w, h))
        img.putdata([p for row in rows for p in row])
        return img

    def pil_save(img, fmt, **kw):
        buf = io.BytesIO()
        img.save(buf, fmt, **kw)
        return buf.getvalue()

    for w in (1, 2, 3, 4):
        rows = picture(w, 3, seed=20 + w)
        save("pil_bmp24_w%d" % w, pil_save(image_of(rows), "BMP"), rgba_of(rows))
        pimg = image_of(rows).quantize(colors=64)
        expect = [[keyed(*px) for px in row] for row in
                  [[pimg.convert("RGB").getpixel((x, y)) for x in range(w)] for y in range(3)]]
        save("pil_bmp8_w%d" % w, pil_save(pimg, "BMP"), expect)

    rows = picture(5, 4, seed=40)
    arows = [[(r, g, b, (r * 3) % 256) for (r, g, b) in row] for row in rows]
    grey = [[(x * 30 + y * 7) % 256 for x in range(5)] for y in range(4)]
    grey_rgba = [[(v, v, v, 255) for v in row] for row in grey]
    # Pillow writes bottom-up by default and top-down with orientation=1.
    save("pil_tga24_bottom", pil_save(image_of(rows), "TGA"), rgba_of(rows))
    save("pil_tga24_top", pil_save(image_of(rows), "TGA", orientation=1), rgba_of(rows))
    save("pil_tga32_top", pil_save(image_of(arows, "RGBA"), "TGA", orientation=1), arows)
    save("pil_tga24_rle", pil_save(image_of(rows), "TGA", rle=True), rgba_of(rows))
    save("pil_tga32_rle", pil_save(image_of(arows, "RGBA"), "TGA", rle=True), arows)
    save("pil_tga8_grey", pil_save(image_of(grey, "L"), "TGA"), grey_rgba)
    flat = [[(30, 60, 90)] * 200 for _ in range(3)]  # long runs cross rows
    save("pil_tga24_rle_long", pil_save(image_of(flat), "TGA", rle=True), rgba_of(flat))


# ---- JPEG: Pillow writes, djpeg decodes --------------------------------

def djpeg_rgba(path, warnings_expected=False):
    run = subprocess.run(["djpeg", "-rgb", "-pnm", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # djpeg ends with status 2 when it only warned
    if run.returncode != (2 if warnings_expected else 0):
        raise RuntimeError("djpeg failed on %s: %s" % (path, run.stderr))
    ppm = run.stdout
    fields = []
    pos = 0
    while len(fields) < 4:  # magic, width, height, maxval
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    pos += 1
    assert fields[0] == b"P6", fields[0]
    w, h = int(fields[1]), int(fields[2])
    data = ppm[pos:pos + w * h * 3]
    return [[tuple(data[(y * w + x) * 3:(y * w + x) * 3 + 3]) + (255,) for x in range(w)] for y in range(h)]


def patch_sof_size(data, w, h):
    pos = 2
    while pos + 4 <= len(data):
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return data[:pos + 5] + struct.pack(">HH", h, w) + data[pos + 9:]
        pos += 2 + length
    raise ValueError("no SOF marker")


def jpeg_cases():
    from PIL import Image
    img = Image.new("RGB", (37, 21))
    img.putdata([((x * 7) % 256, (y * 12) % 256, (x * y) % 256) for y in range(21) for x in range(37)])

    def write(name, image, **kw):
        buf = io.BytesIO()
        image.save(buf, "JPEG", **kw)
        path = os.path.join(OUT, name + ".in")
        save(name, buf.getvalue())
        return path, buf.getvalue()

    for name, kw in (("jpeg_baseline", dict(quality=90)),
                     ("jpeg_progressive", dict(quality=85, progressive=True)),
                     ("jpeg_420", dict(quality=75, subsampling=2))):
        path, _ = write(name, img, **kw)
        save(name, open(path, "rb").read(), djpeg_rgba(path))
    # cjpeg writes restart markers, which Pillow cannot.
    ppm = os.path.join(OUT, "jpeg_src.ppm")
    img.save(ppm)
    path = os.path.join(OUT, "jpeg_restart.in")
    subprocess.run(["cjpeg", "-restart", "1B", "-quality", "80", "-outfile", path, ppm], check=True)
    os.remove(ppm)
    save("jpeg_restart", open(path, "rb").read(), djpeg_rgba(path))
    path, _ = write("jpeg_grey", img.convert("L"), quality=90)
    save("jpeg_grey", open(path, "rb").read(), djpeg_rgba(path))

    _, base = write("jpeg_tmp", img, quality=90)
    os.remove(os.path.join(OUT, "jpeg_tmp.in"))
    save("jpeg_huge", patch_sof_size(base, 30000, 30000))
    save("jpeg_cut_header", base[:120])
    save("jpeg_garbage", b"\xff\xd8\xff\xe0" + bytes(64))
    save("jpeg_empty", b"")
    save("jpeg_not_jpeg", b"BM" + bytes(100))
    write("jpeg_cmyk", img.convert("CMYK"), quality=90)
    # Data cut in the middle of the scan: an error, not grey filling.
    cut = base[:len(base) * 2 // 3]
    save("jpeg_cut_scan", cut)
    # A scan that ends early at a marker of a complete file is as short.
    save("jpeg_short_scan", cut + b"\xff\xd9")
    # A progressive file cut inside its second-last scan.
    prog = open(os.path.join(OUT, "jpeg_progressive.in"), "rb").read()
    scans = [i for i in range(len(prog) - 1) if prog[i:i + 2] == b"\xff\xda"]
    save("jpeg_progressive_cut_in_scan", prog[:(scans[-2] + scans[-1]) // 2])
    # Cut exactly at a scan's marker: every scan there is whole, but the
    # image lacks the refinements (or, after the DC scan, every AC band).
    save("jpeg_progressive_cut_at_last_scan", prog[:scans[-1]])
    save("jpeg_progressive_cut_after_dc_scan", prog[:scans[1]])
    # The whole image data, only the end marker missing: the image stands
    # (djpeg warns of the end of the file).
    save("jpeg_no_end_marker", base[:-2])
    save("jpeg_no_end_marker", base[:-2],
         djpeg_rgba(os.path.join(OUT, "jpeg_no_end_marker.in"), warnings_expected=True))
    # The same for a progressive file: every scan whole, every coefficient
    # at full precision.
    save("jpeg_progressive_no_end_marker", prog[:-2])
    save("jpeg_progressive_no_end_marker", prog[:-2],
         djpeg_rgba(os.path.join(OUT, "jpeg_progressive_no_end_marker.in"), warnings_expected=True))

    # A flat grey progressive image with optimised tables: about as many
    # pixels per byte as a real JPEG gets, and it must still decode.
    flat = Image.new("L", (512, 512), 77)
    path, dense = write("jpeg_flat_dense", flat, quality=90, progressive=True, optimize=True)
    save("jpeg_flat_dense", dense, djpeg_rgba(path))

    # Headers that claim far more than their few hundred bytes can hold. The
    # first is the size of a water frame met in the field: 23000 x 23000,
    # its scan cut short.
    small = Image.new("RGB", (16, 16))
    small.putdata([((x * 37) % 256, (y * 53) % 256, 90) for y in range(16) for x in range(16)])
    _, tiny = write("jpeg_tmp", small, quality=75)
    os.remove(os.path.join(OUT, "jpeg_tmp.in"))
    save("jpeg_claims_23000_cut", patch_sof_size(tiny, 23000, 23000)[:-40])
    save("jpeg_claims_8000_cut", patch_sof_size(tiny, 8000, 8000)[:-40])
    save("jpeg_claims_8000", patch_sof_size(tiny, 8000, 8000))
    save("jpeg_claims_1000_cut", patch_sof_size(tiny, 1000, 1000)[:-40])
    save("jpeg_wider_than_texture", patch_sof_size(tiny, 9000, 16))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write_bmp_cases()
    write_tga_cases()
    pil_cases()
    jpeg_cases()
