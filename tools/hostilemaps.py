#!/usr/bin/python3
"""Writes the demonstration map "prontera" as OUTDIR/data.qvf with one part
made hostile, as a map maker who means harm would: sizes declared far beyond
what the map draws, files that inflate to gigabytes from a few kilobytes.
Entries are compressed as they are made, so a file of a gigabyte never sits
in memory here; the archive is written byte by byte from the format
(header, entries, compressed name table), independently of the client.

    hostilemaps.py OUTDIR CASE
    hostilemaps.py list              the case names, one a line

Cases:
    demo                 the map as it is
    altitude_5500        a 4 x 4 ground under a 5500 x 5500 altitude grid (605 MB inflated)
    altitude_2000        the ground of 150 x 150 under a 2000 x 2000 grid (80 MB inflated)
    altitude_14_bytes    an altitude file of 14 bytes: width 0, height 4294967295
    ground_6000          a ground of 6000 x 6000 cells (1 GB inflated)
    ground_1200          a ground of 1200 x 1200 cells, each with all three surfaces, just under the scene's limits
    texture_bmp_16384    a ground texture of 16384 x 16384 (8-bit BMP, 268 MB inflated)
    texture_tga_16384    a ground texture of 16384 x 16384 (run-length TGA of a few KB)
    texture_jpeg_claims  a ground texture whose JPEG header claims 16000 x 16000
    texture_jpeg_progressive  a ground texture of 16384 x 8192, a progressive JPEG of 0.8 MB (768 MiB of coefficients to decode)
    world_100mb          the world file followed by 100 MB of zero bytes
    model_100mb          the tower model followed by 100 MB of zero bytes
Standard library only.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demomap  # noqa: E402
import mapfixtures  # noqa: E402

MAGIC = b"Vidoza re Dudez\x00"
HEADER_SIZE = 46
CHUNK = 1 << 20


def zeros(n):
    """n zero bytes, a megabyte at a time."""
    while n > 0:
        step = min(n, CHUNK)
        yield bytes(step)
        n -= step


def repeated(unit, count):
    """unit written count times, about a megabyte at a time."""
    per = max(1, CHUNK // max(1, len(unit)))
    block = unit * per
    while count > 0:
        step = min(count, per)
        yield block if step == per else unit * step
        count -= step


def write_archive(path, files):
    """files: archive name -> bytes or an iterable of byte chunks."""
    records = bytearray()
    with open(path, "wb") as out:
        out.write(bytes(HEADER_SIZE))
        position = 0
        for name, content in files.items():
            chunks = [content] if isinstance(content, (bytes, bytearray)) else content
            compressor = zlib.compressobj(9 if isinstance(content, (bytes, bytearray)) else 1)
            raw = stream = 0
            for chunk in chunks:
                raw += len(chunk)
                piece = compressor.compress(chunk)
                stream += len(piece)
                out.write(piece)
            piece = compressor.flush()
            stream += len(piece)
            out.write(piece)
            aligned = (stream + 7) & ~7
            out.write(bytes(aligned - stream))
            records += name.encode("latin-1") + b"\x00" + struct.pack("<IIIBI", stream, aligned, raw, 1, position)
            position += aligned
        table = zlib.compress(bytes(records), 9)
        out.write(struct.pack("<II", len(table), len(records)))
        out.write(table)
        out.seek(0)
        out.write(MAGIC + bytes(14) + struct.pack("<IIII", position, 0, len(files) + 7, 0x200))


def gat_header(width, height):
    return b"GRAT\x01\x02" + struct.pack("<II", width, height)


def altitude(width, height):
    """A flat grid of walkable cells, made as it is compressed."""
    yield gat_header(width, height)
    yield from repeated(struct.pack("<ffffI", 0, 0, 0, 0, 0), width * height)


def small_ground(size):
    spec = demomap.ground_spec()
    cell = spec["cells"][0]
    spec.update(width=size, height=size, cells=[cell] * (size * size))
    return mapfixtures.build("gnd", spec, False)[0]


def huge_ground(size):
    """The demo ground's header and texture names, then size x size cells."""
    small = mapfixtures.build("gnd", dict(demomap.ground_spec(), width=size, height=size, cells=[]), False)[0]
    yield small
    yield from zeros(size * size * 28)


def bmp8_flat(side):
    """An 8-bit BMP of side x side pixels of palette entry 0."""
    rows = side * ((side + 3) & ~3)
    header = struct.pack("<2sIHHI", b"BM", 54 + 1024 + rows, 0, 0, 54 + 1024)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 0, rows, 2835, 2835, 256, 0)
    yield header + info + bytes((90, 120, 60, 0)) * 256
    yield from zeros(rows)


def tga_rle_flat(side):
    """A run-length TGA (type 10, 24 bits) of side x side pixels of one colour."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, side, side, 24, 0x20)
    return header + (b"\xff" + bytes((60, 120, 90))) * (side * side // 128)


def jpeg_claiming(side):
    """The demo's 8 x 8 JPEG with its frame header claiming side x side."""
    data = bytearray(demomap.jpeg_flat((90, 120, 60)))
    at = data.index(b"\xff\xc0")
    data[at + 5:at + 9] = struct.pack(">HH", side, side)
    return bytes(data)


def jpeg_progressive_flat(width, height, rgb):
    """A progressive JPEG of width x height pixels of one colour, three
    components sampled 1 x 1, as chunks: a DC first scan of all three
    (one Huffman bit a block after the first), then an AC scan of bands 1
    to 63 per component, all end-of-band runs. Every coefficient is sent at
    full precision, so the image data is whole; what it costs a decoder is
    the whole-image buffer of its coefficients (128 bytes a block)."""
    r, g, b = rgb
    levels = (0.299 * r + 0.587 * g + 0.114 * b,
              128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
              128 + 0.5 * r - 0.418688 * g - 0.081312 * b)
    blocks = ((width + 7) // 8) * ((height + 7) // 8)

    def segment(marker, body):
        return struct.pack(">HH", marker, len(body) + 2) + body

    def packed(bits):
        """Whole bytes of a bit list, 0xFF stuffed."""
        out = bytearray()
        for i in range(0, len(bits), 8):
            byte = int("".join(map(str, bits[i:i + 8])), 2)
            out += bytes((byte, 0)) if byte == 0xFF else bytes((byte,))
        return bytes(out)

    def scan_data(bits_first, zero_bits):
        """bits_first, then zero_bits zero bits, then 1s to the byte's end."""
        fill = -len(bits_first) % 8
        if zero_bits <= fill:
            bits = list(bits_first) + [0] * zero_bits
            yield packed(bits + [1] * (-len(bits) % 8))
            return
        yield packed(list(bits_first) + [0] * fill)
        whole, rest = divmod(zero_bits - fill, 8)
        yield from zeros(whole)
        if rest:
            yield packed([0] * rest + [1] * (8 - rest))

    # DC: category 0 a 1-bit code ("0"), categories 1 to 11 at 5 bits.
    dc_table = bytes((0x00,)) + bytes((1, 0, 0, 0, 11) + (0,) * 11) + bytes(range(12))
    dc_codes = {0: [0]}
    for i, category in enumerate(range(1, 12)):
        dc_codes[category] = [int(c) for c in format(16 + i, "05b")]
    # AC: the end-of-band runs EOB0 to EOB14 at 4 bits.
    ac_table = bytes((0x10,)) + bytes((0, 0, 0, 15) + (0,) * 12) + bytes(n << 4 for n in range(15))

    first = []
    for level in levels:
        dc = 8 * (int(round(level)) - 128)
        size = abs(dc).bit_length()
        first += dc_codes[size]
        if size:
            extra = dc if dc > 0 else dc + (1 << size) - 1
            first += [int(c) for c in format(extra, "0%db" % size)]

    def eob_runs(count):
        bits = []
        while count:
            run = min(count, 32767)
            n = run.bit_length() - 1
            bits += [int(c) for c in format(n, "04b")]
            if n:
                bits += [int(c) for c in format(run - (1 << n), "0%db" % n)]
            count -= run
        return bits

    yield (b"\xff\xd8" + segment(0xFFDB, b"\0" + b"\x01" * 64)
           + segment(0xFFC2, struct.pack(">BHHB", 8, height, width, 3) + bytes((1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0)))
           + segment(0xFFC4, dc_table + ac_table)
           + segment(0xFFDA, bytes((3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 0, 0))))
    yield from scan_data(first, 3 * (blocks - 1))
    for component in (1, 2, 3):
        yield segment(0xFFDA, bytes((1, component, 0x00, 1, 63, 0)))
        bits = eob_runs(blocks)
        yield packed(bits + [1] * (-len(bits) % 8))
    yield b"\xff\xd9"


def padded(data, extra):
    yield data
    yield from zeros(extra)


GRASS = "data\\texture\\demo\\grass.bmp"


def case_files(case):
    files = demomap.demo_files()
    gat, gnd = "data\\prontera.gat", "data\\prontera.gnd"
    if case == "demo":
        pass
    elif case == "altitude_5500":
        files[gnd] = small_ground(4)
        files[gat] = altitude(5500, 5500)
    elif case == "altitude_2000":
        files[gat] = altitude(2000, 2000)
    elif case == "altitude_14_bytes":
        files[gat] = gat_header(0, 0xFFFFFFFF)
    elif case == "ground_6000":
        files[gnd] = huge_ground(6000)
    elif case == "ground_1200":
        files[gnd] = huge_ground(1200)
    elif case == "texture_bmp_16384":
        files[GRASS] = bmp8_flat(16384)
    elif case == "texture_tga_16384":
        files[GRASS] = tga_rle_flat(16384)
        files[GRASS.replace(".bmp", ".tga")] = files.pop(GRASS)
    elif case == "texture_jpeg_claims":
        files[GRASS.replace(".bmp", ".jpg")] = jpeg_claiming(16000)
        del files[GRASS]
    elif case == "texture_jpeg_progressive":
        files[GRASS.replace(".bmp", ".jpg")] = b"".join(jpeg_progressive_flat(16384, 8192, (90, 120, 60)))
        del files[GRASS]
    elif case == "world_100mb":
        files["data\\prontera.rsw"] = padded(files["data\\prontera.rsw"], 100 << 20)
    elif case == "model_100mb":
        files["data\\model\\demo\\tower.rsm"] = padded(files["data\\model\\demo\\tower.rsm"], 100 << 20)
    else:
        raise SystemExit("unknown case %s" % case)
    if case in ("texture_tga_16384", "texture_jpeg_claims", "texture_jpeg_progressive"):
        # The ground names its first texture by the new suffix.
        suffix = ".tga" if case == "texture_tga_16384" else ".jpg"
        spec = demomap.ground_spec()
        spec["textures"][0] = spec["textures"][0].replace(".bmp", suffix)
        files[gnd] = mapfixtures.build("gnd", spec, False)[0]
    return files


CASES = ("demo", "altitude_5500", "altitude_2000", "altitude_14_bytes", "ground_6000", "ground_1200", "texture_bmp_16384",
         "texture_tga_16384", "texture_jpeg_claims", "texture_jpeg_progressive", "world_100mb", "model_100mb")


def main(argv):
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(CASES))
        return 0
    if len(argv) != 3:
        print(__doc__)
        return 2
    write_archive(os.path.join(argv[1], "data.qvf"), case_files(argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
