#!/usr/bin/python3
"""Writes a small demonstration map, "prontera", as the archive data.qvf:
rolling ground with two textures, an altitude grid, one textured model in
the middle, the cursor texture and the default texture. Everything is drawn
here; no game data is used.

    demomap.py OUTDIR
    demomap.py large OUT.qvf NAME SIZE MODELS TEXTURES

The second form writes one archive with a map of SIZE x SIZE ground cells for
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


def main(argv):
    if len(argv) == 7 and argv[1] == "large":
        write_large(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]))
        return 0
    if len(argv) != 2:
        print(__doc__)
        return 2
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
    entries = [{"name": name, "hex": data.hex(), "mode": "plain"} for name, data in files.items()]
    with open(os.path.join(argv[1], "data.qvf"), "wb") as f:
        f.write(qvf.make({"entries": entries}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
