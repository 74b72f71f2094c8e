#!/usr/bin/python3
"""Writes a small demonstration map, "prontera", as the archive data.qvf:
rolling ground with two textures, an altitude grid, one textured model in
the middle, the cursor texture, the default texture, the 32 frames of its
water type (asked for although its water lies below the ground) and a name
table that renames nothing. Everything is drawn here; no game data is used.
The archive holds this one map and no other: a script's request for any
other map name fails.

Usage:
    demomap.py OUTDIR
    demomap.py large OUT.qvf NAME SIZE MODELS TEXTURES
    demomap.py --help

OUTDIR is an existing folder; OUTDIR/data.qvf is written (replacing one
that is there).

The large form writes one archive OUT.qvf holding one map NAME of SIZE x SIZE ground cells for
load benchmarks: TEXTURES ground textures in 4 x 4 cell patches, a surface
and (up to 32768) a lightmap of its own for every cell, walls along every eighth row and column, water in the hollows, an altitude grid of twice
the size and MODELS placements of a few model files spread over the map.
"""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mapfixtures  # noqa: E402
import qvf  # noqa: E402

SIZE = 150  # ground cells per side; the start script looks at altitude cell (150, 150), the middle


def bmp24(w, h, pixel):
    """A 24-bit bottom-up BMP; pixel(x, y) gives (r, g, b) with y from the top."""
    stride = (w * 3 + 3) & ~3
    rows = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        rows += row + b"\0" * (stride - len(row))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + info + bytes(rows)


def tga32(w, h, pixel):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 32, 0x28)
    data = bytearray()
    for y in range(h):
        for x in range(w):
            r, g, b, a = pixel(x, y)
            data += bytes((b, g, r, a))
    return header + bytes(data)


def jpeg_flat(rgb):
    """A baseline JPEG of 8 x 8 pixels of one colour: one block per
    component holding only its DC coefficient (quantiser 1), with Huffman
    tables of our own (DC: the 12 categories at 4 bits; AC: the end of block)."""
    r, g, b = rgb
    levels = (0.299 * r + 0.587 * g + 0.114 * b,
              128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
              128 + 0.5 * r - 0.418688 * g - 0.081312 * b)

    def segment(marker, body):
        return struct.pack(">HH", marker, len(body) + 2) + body

    bits = []
    for level in levels:
        dc = 8 * (int(round(level)) - 128)  # a flat block's DC is 8 times its shifted level
        size = abs(dc).bit_length()
        bits += [int(c) for c in format(size, "04b")]
        if size:
            extra = dc if dc > 0 else dc + (1 << size) - 1
            bits += [int(c) for c in format(extra, "0%db" % size)]
        bits += [0, 0]  # end of block
    bits += [1] * (-len(bits) % 8)
    scan = bytearray()
    for i in range(0, len(bits), 8):
        byte = int("".join(map(str, bits[i:i + 8])), 2)
        scan += bytes((byte, 0)) if byte == 0xFF else bytes((byte,))
    dc_table = bytes((0x00,)) + bytes((0, 0, 0, 12) + (0,) * 12) + bytes(range(12))
    ac_table = bytes((0x10,)) + bytes((0, 2) + (0,) * 14) + bytes((0x00, 0x01))
    return (b"\xff\xd8" + segment(0xFFE0, b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0")
            + segment(0xFFDB, b"\0" + b"\x01" * 64)
            + segment(0xFFC0, struct.pack(">BHHB", 8, 8, 8, 3) + bytes((1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0)))
            + segment(0xFFC4, dc_table + ac_table)
            + segment(0xFFDA, bytes((3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0)))
            + bytes(scan) + b"\xff\xd9")


# The folder of the water frames: "water" in Korean, code page 949, as the
# scene asks for it (the archive keeps names as bytes; qvf.make writes a
# name's characters as Latin-1 bytes).
WATER_FOLDER = b"\xbf\xf6\xc5\xcd".decode("latin-1")


def water_frames(water_type):
    return {"data\\texture\\%s\\water%u%02u.jpg" % (WATER_FOLDER, water_type, i):
            jpeg_flat((30, 70 + 2 * i, 150 + i)) for i in range(32)}


def noise(x, y, seed):
    return ((x * 73856093) ^ (y * 19349663) ^ seed) % 23


def ground_height(x, y):
    return -12.0 * math.sin(x / 5.0) * math.cos(y / 7.0) - 6.0 * math.sin((x + y) / 9.0)


def ground_spec():
    cells = []
    for y in range(SIZE):
        for x in range(SIZE):
            h = [ground_height(x, y), ground_height(x + 1, y), ground_height(x, y + 1), ground_height(x + 1, y + 1)]
            cells.append({"heights": h, "top": 1 if (x // 4 + y // 4) % 5 == 0 else 0, "front": -1, "right": -1})
    white = {"brightness": [255] * 64, "colours": [[0, 0, 0]] * 64}
    return {
        "width": SIZE, "height": SIZE, "zoom": 10.0, "nameLength": 80,
        "textures": ["demo\\grass.bmp", "demo\\stone.bmp"],
        "lightmapSize": [8, 8, 1], "lightmaps": [white],
        "surfaces": [
            {"u": [0, 1, 0, 1], "v": [0, 0, 1, 1], "textureIndex": 0, "lightmapIndex": 0, "colour": [255] * 4},
            {"u": [0, 1, 0, 1], "v": [0, 0, 1, 1], "textureIndex": 1, "lightmapIndex": 0, "colour": [255] * 4},
        ],
        "cells": cells,
    }


def altitude_spec():
    cells = [{"h": [0.0] * 4, "type": 0} for _ in range(SIZE * 2 * SIZE * 2)]
    return {"width": SIZE * 2, "height": SIZE * 2, "cells": cells}


def tower_spec():
    # A four-sided pyramid on a square base, 20 units wide and 30 high.
    s, top = 10.0, -30.0
    vertices = [[-s, 0, -s], [s, 0, -s], [s, 0, s], [-s, 0, s], [0, top, 0]]
    faces = []
    for i in range(4):
        faces.append({"v": [i, (i + 1) % 4, 4], "t": [0, 1, 2], "slot": 0, "extra16": 0, "extra1": 0, "extra2": 0})
    node = {"name": "tower", "parent": "", "slots": [0], "matrix": [1, 0, 0, 0, 1, 0, 0, 0, 1],
            "offset": [0, 0, 0], "position": [0, 0, 0], "rotAngle": 0, "rotAxis": [0, 1, 0], "scale": [1, 1, 1],
            "vertices": vertices,
            "texCoords": [{"bytes": [0, 0, 0, 0], "u": 0, "v": 1}, {"bytes": [0, 0, 0, 0], "u": 1, "v": 1},
                          {"bytes": [0, 0, 0, 0], "u": 0.5, "v": 0}],
            "faces": faces, "vecKeys": [], "rotKeys": []}
    return {"textures": ["demo\\brick.bmp"], "rootName": "tower", "nodes": [node], "vecKeys": [], "extras": []}


def world_spec():
    return {
        "gndFile": "prontera.gnd", "gatFile": "prontera.gat",
        "water": {"level": 1000.0, "type": 0, "waveHeight": 1.0, "tickDivisor": 2.0, "waveExtra": 50.0,
                  "framePeriod": 3},
        "objects": [{"type": 1, "file": "demo\\tower.rsm", "nodeName": "tower", "position": [0.0, 0.0, 0.0],
                     "rotation": [0.0, 45.0, 0.0], "scale": [1.0, 1.0, 1.0]}],
    }


LARGE_LIGHTMAP_PATTERNS = 256
LARGE_LIGHTMAP_INDICES = 0x8000  # a surface names its lightmap with a signed 16-bit index
LARGE_MODEL_FILES = 16


class Lazy:
    """A sequence of n items made one at a time by item(i), for files too big
    to hold as a list of records."""

    def __init__(self, n, item):
        self.n, self.item = n, item

    def __len__(self):
        return self.n

    def __iter__(self):
        return (self.item(i) for i in range(self.n))


def lightmap_bytes(i):
    """Lightmap file bytes (version 1.7, 8 x 8 units): brightness, then colours."""
    brightness = bytes((i * 7 + k * 3) % 256 for k in range(64))
    colours = b"".join(bytes(((i + k) % 256, (2 * i + k) % 256, (3 * k) % 256)) for k in range(64))
    return brightness + colours


def large_ground(size, textures):
    """As real maps are made: every cell's top is a surface of its own with a
    lightmap of its own, as far as the 16-bit lightmap index reaches; the walls
    reuse the top of their cell."""
    patterns = [{"bytes": lightmap_bytes(i)} for i in range(LARGE_LIGHTMAP_PATTERNS)]
    cells = size * size
    lightmaps = min(cells, LARGE_LIGHTMAP_INDICES)

    def top_texture(x, y):
        return ((noise(x // 4, y // 4, 5) + 23 * (x % 4)) % (4 * textures)) % textures

    def surface(i):
        return {"u": [0, 1, 0, 1], "v": [0, 0, 1, 1], "textureIndex": top_texture(i % size, i // size),
                "lightmapIndex": i % lightmaps, "colour": [255] * 4}

    def cell(i):
        x, y = i % size, i // size
        return {"heights": [ground_height(x, y), ground_height(x + 1, y), ground_height(x, y + 1),
                            ground_height(x + 1, y + 1)],
                "top": i, "front": i if y % 8 == 7 else -1, "right": i if x % 8 == 7 else -1}
    return {"width": size, "height": size, "zoom": 10.0, "nameLength": 80,
            "textures": ["bench\\t%03d.bmp" % i for i in range(textures)],
            "lightmapSize": [8, 8, 1], "lightmaps": Lazy(lightmaps, lambda i: patterns[(i * 7) % len(patterns)]),
            "surfaces": Lazy(cells, surface), "cells": Lazy(cells, cell)}


def large_altitude(size):
    def cells():
        for y in range(2 * size):
            for x in range(2 * size):
                h = ground_height(x / 2.0, y / 2.0)
                yield {"h": [h, h, h, h], "type": 1 if noise(x, y, 9) == 0 else 0}
    return {"width": 2 * size, "height": 2 * size, "cells": cells()}


def large_world(name, size, models):
    objects = []
    for i in range(models):
        # Scene cell = world position / 10 + size / 2 on both axes.
        cx, cy = (i * 7919) % size, (i * 104729 // size + i * 31) % size
        objects.append({"type": 1, "file": "bench\\m%02d.rsm" % (i % LARGE_MODEL_FILES), "nodeName": "tower",
                        "position": [(cx - size / 2) * 10.0, 0.0, (cy - size / 2) * 10.0],
                        "rotation": [0.0, float(i % 360), 0.0], "scale": [0.2, 0.2, 0.2]})
    return {"gndFile": name + ".gnd", "gatFile": name + ".gat",
            "water": {"level": 5.0, "type": 0, "waveHeight": 1.0, "tickDivisor": 2.0, "waveExtra": 50.0,
                      "framePeriod": 3},
            "objects": objects}


def write_large(path, name, size, models, textures):
    files = {
        "data\\%s.rsw" % name: mapfixtures.build("rsw", large_world(name, size, models), False)[0],
        "data\\%s.gnd" % name: mapfixtures.build("gnd", large_ground(size, textures), False)[0],
        "data\\%s.gat" % name: mapfixtures.build("gat", large_altitude(size), False)[0],
        "data\\texture\\grid.tga": tga32(32, 32, lambda x, y: (255, 255, 255, 255 if min(x, y, 31 - x, 31 - y) < 2 else 40)),
        "data\\texture\\black.bmp": bmp24(8, 8, lambda x, y: (0, 0, 0)),
        "data\\texture\\demo\\brick.bmp": bmp24(64, 64, lambda x, y: (170, 60, 40) if (y % 16) else (200, 200, 190)),
    }
    tower = mapfixtures.build("rsm", tower_spec(), False)[0]
    for i in range(LARGE_MODEL_FILES):
        files["data\\model\\bench\\m%02d.rsm" % i] = tower
    for i in range(textures):
        files["data\\texture\\bench\\t%03d.bmp" % i] = bmp24(32, 32, lambda x, y, i=i: (i % 256, (x * 8) % 256, (y * 8 + i) % 256))
    entries = [{"name": n, "hex": data.hex(), "mode": "plain", "level": 6} for n, data in files.items()]
    with open(path, "wb") as f:
        f.write(qvf.make({"entries": entries}))


def demo_files():
    """The demonstration map's files: archive name -> bytes."""
    files = {
        "data\\prontera.rsw": mapfixtures.build("rsw", world_spec(), False)[0],
        "data\\prontera.gnd": mapfixtures.build("gnd", ground_spec(), False)[0],
        "data\\prontera.gat": mapfixtures.build("gat", altitude_spec(), False)[0],
        "data\\model\\demo\\tower.rsm": mapfixtures.build("rsm", tower_spec(), False)[0],
        "data\\texture\\demo\\grass.bmp": bmp24(64, 64, lambda x, y: (40 + noise(x, y, 1), 120 + 3 * noise(x, y, 2), 40)),
        "data\\texture\\demo\\stone.bmp": bmp24(64, 64, lambda x, y: (120 + 2 * noise(x, y, 3),) * 3),
        "data\\texture\\demo\\brick.bmp": bmp24(64, 64, lambda x, y: (170, 60, 40) if (y % 16) and ((x + 8 * (y // 16)) % 32) else (200, 200, 190)),
        "data\\texture\\grid.tga": tga32(32, 32, lambda x, y: (255, 255, 255, 255 if min(x, y, 31 - x, 31 - y) < 2 else 40)),
        "data\\texture\\black.bmp": bmp24(8, 8, lambda x, y: (0, 0, 0)),
    }
    files.update(water_frames(world_spec()["water"]["type"]))
    # Read at every start: present (renaming nothing), so a clean run finds every file it asks for.
    files["data\\resnametable.txt"] = b"// The demonstration archive renames nothing.\r\n"
    return files


def usage_error(message):
    print("demomap.py: %s" % message, file=sys.stderr)
    print(__doc__, file=sys.stderr)
    return 2


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    if len(argv) == 7 and argv[1] == "large":
        try:
            size, models, textures = int(argv[4]), int(argv[5]), int(argv[6])
        except ValueError:
            return usage_error("SIZE, MODELS and TEXTURES are whole numbers")
        write_large(argv[2], argv[3], size, models, textures)
        return 0
    if len(argv) != 2:
        return usage_error("wrong number of arguments")
    if not os.path.isdir(argv[1]):
        return usage_error("'%s' is not a folder" % argv[1])
    files = demo_files()
    entries = [{"name": name, "hex": data.hex(), "mode": "plain"} for name, data in files.items()]
    with open(os.path.join(argv[1], "data.qvf"), "wb") as f:
        f.write(qvf.make({"entries": entries}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
