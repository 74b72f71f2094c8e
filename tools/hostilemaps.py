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
    elif case == "world_100mb":
        files["data\\prontera.rsw"] = padded(files["data\\prontera.rsw"], 100 << 20)
    elif case == "model_100mb":
        files["data\\model\\demo\\tower.rsm"] = padded(files["data\\model\\demo\\tower.rsm"], 100 << 20)
    else:
        raise SystemExit("unknown case %s" % case)
    if case in ("texture_tga_16384", "texture_jpeg_claims"):
        # The ground names its first texture by the new suffix.
        suffix = ".tga" if case == "texture_tga_16384" else ".jpg"
        spec = demomap.ground_spec()
        spec["textures"][0] = spec["textures"][0].replace(".bmp", suffix)
        files[gnd] = mapfixtures.build("gnd", spec, False)[0]
    return files


CASES = ("demo", "altitude_5500", "altitude_2000", "altitude_14_bytes", "ground_6000", "ground_1200", "texture_bmp_16384",
         "texture_tga_16384", "texture_jpeg_claims", "world_100mb", "model_100mb")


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
