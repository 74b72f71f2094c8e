#!/usr/bin/python3
"""Writes a small demonstration map, "prontera", as the archive data.qvf:
rolling ground with two textures, an altitude grid, one textured model in
the middle, the cursor texture and the default texture. Everything is drawn
here; no game data is used.

    demomap.py OUTDIR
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


def main(argv):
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
