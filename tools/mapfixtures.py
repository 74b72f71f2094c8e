#!/usr/bin/python3
"""Writes the altitude (GRAT), world (GRSW), ground (GRGN) and model (GRSM)
formats byte by byte from a dict, and states what a reader must make of them.

    mapfixtures.py write FORMAT OUT [SPEC]   write one file (SPEC: JSON text or @file)
    mapfixtures.py expect FORMAT [SPEC]      print what a reader must parse from it
    mapfixtures.py check FORMAT|all DUMP     run the case table of a format through the
                                             dump tool DUMP and compare
    mapfixtures.py corpus DIR                write every readable case as a fuzzing seed

A spec holds only what differs from the format's defaults. Besides the fields of
the format, every spec may carry "magic" (replaces the magic), "trailing" (hex
bytes appended) and "truncate" (the file is cut to that many bytes, or that many off the end
when negative; the expected
result is then the stream error at the first field that is cut).
Standard library only.
"""
import copy
import json
import os
import struct
import subprocess
import sys
import tempfile
import types

FORMATS = ("gat", "rsw", "gnd", "rsm")
TAGS = {"gat": "GAT", "rsw": "RSW", "gnd": "GND", "rsm": "RSM"}
MAGIC = {"gat": "GRAT", "rsw": "GRSW", "gnd": "GRGN", "rsm": "GRSM"}


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def f32s(values):
    return [f32(v) for v in values]


def version_of(spec):
    major, minor = spec["version"]
    return major * 100 + minor * 10


def fixed_name(text, width):
    """What a reader keeps of a name written into a field of width bytes."""
    raw = text.encode("latin-1")[:width]
    return raw.split(b"\0", 1)[0].decode("latin-1")


def merge(base, given):
    out = copy.deepcopy(base)
    for key, value in given.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        elif isinstance(value, types.GeneratorType):
            out[key] = value  # a big map's cells, written once (build with expect off)
        else:
            out[key] = copy.deepcopy(value)
    return out


class Out:
    """The file being written, with the end offset of every field, so that a
    cut file knows which field a reader fails on."""

    def __init__(self):
        self.data = bytearray()
        self.ends = []

    def raw(self, b):
        self.data += bytes(b)
        self.ends.append(len(self.data))

    def u8(self, v):
        self.raw(struct.pack("<B", v & 0xFF))

    def u16(self, v):
        self.raw(struct.pack("<H", v & 0xFFFF))

    def u32(self, v):
        self.raw(struct.pack("<I", v & 0xFFFFFFFF))

    def i32(self, v):
        self.raw(struct.pack("<i", v))

    def f32(self, v):
        self.raw(struct.pack("<f", v))

    def floats(self, values):
        for v in values:
            self.f32(v)

    def name(self, text, width):
        b = text.encode("latin-1")[:width]
        self.raw(b + b"\0" * (width - len(b)))

    def header(self, fmt, spec):
        self.raw(spec.get("magic", MAGIC[fmt]).encode("latin-1"))
        self.u8(spec["version"][0])
        self.u8(spec["version"][1])


# ---------------------------------------------------------------- altitude

GAT_DEFAULT = {"version": [1, 2], "width": 2, "height": 2}


def gat_cells(spec):
    if "cells" in spec:
        return spec["cells"]
    n = spec["width"] * spec["height"]
    return [{"h": [i * 4 + 0.5, i * 4 + 1.25, -i - 2.0, i * 3 + 3.75], "type": i % 6} for i in range(n)]


def write_gat(spec, out):
    out.header("gat", spec)
    out.u32(spec["width"])
    out.u32(spec["height"])
    for cell in gat_cells(spec):
        out.floats(cell["h"])
        out.u32(cell["type"])


def expect_gat(spec):
    w, h = spec["width"], spec["height"]
    return {"version": version_of(spec), "width": w, "height": h, "cellCount": w * h,
            "cells": [f32s(c["h"]) + [c["type"]] for c in gat_cells(spec)]}


# ---------------------------------------------------------------- world

# Every value differs from the reader's default, so a field read at the wrong
# version shows.
RSW_DEFAULT = {
    "version": [2, 1], "name1": "first name", "gndFile": "prontera.gnd", "gatFile": "prontera.gat",
    "name4": "fourth name",
    "water": {"level": 7.25, "type": 3, "waveHeight": 1.75, "tickDivisor": 2.5, "waveExtra": 60.5,
              "framePeriod": 5},
    "light": {"angleY": 30, "angleX": 60, "diffuse": [0.9, 0.8, 0.7], "ambient": [0.2, 0.3, 0.4],
              "opacity": 0.65},
    "extra": [11, -12, 13, 14],
    "objects": [],
}

RSW_OBJECT_DEFAULT = {
    1: {"name": "tree object", "value1": 7, "value2": 1.5, "value3": 9, "file": "tree\\oak.rsm",
        "nodeName": "trunk", "position": [10.5, -2.0, 33.25], "rotation": [0.0, 90.0, 45.0],
        "scale": [1.0, 1.5, 2.0]},
    2: {"name": "light source", "vec": [1.0, 2.0, 3.0], "bytes": [200, 150, 100], "value": 4.5},
    3: {"name": "fountain sound", "file": "water.wav", "vec": [5.0, 6.0, 7.0], "value1": 0.75,
        "value2": 300, "value3": 20, "value4": 2.5, "value5": 9.75},
    4: {"name": "effect", "vec": [-1.0, -2.0, -3.0], "value1": 47, "values": [1.0, 2.0, 3.0, 4.0, 5.0]},
}


def rsw_object(o):
    return merge(RSW_OBJECT_DEFAULT.get(o["type"], {}), o)


def write_rsw_object(o, v, out):
    out.u32(o["type"])
    t = o["type"]
    if t == 1:
        if v >= 130:
            out.name(o["name"], 40)
            out.u32(o["value1"])
            out.f32(o["value2"])
            out.u32(o["value3"])
        out.name(o["file"], 80)
        out.name(o["nodeName"], 80)
        out.floats(o["position"] + o["rotation"] + o["scale"])
    elif t == 2:
        out.name(o["name"], 80)
        out.floats(o["vec"])
        for b in o["bytes"]:  # only the first byte of each 4-byte field counts
            out.raw(bytes([b, 0xAB, 0xCD, 0xEF]))
        out.f32(o["value"])
    elif t == 3:
        out.name(o["name"], 80)
        out.name(o["file"], 80)
        out.floats(o["vec"])
        out.f32(o["value1"])
        out.u32(o["value2"])
        out.u32(o["value3"])
        out.f32(o["value4"])
        if v >= 200:
            out.f32(o["value5"])
    elif t == 4:
        out.name(o["name"], 80)
        out.floats(o["vec"])
        out.u32(o["value1"])
        out.floats(o["values"])
    else:
        out.raw(b"\0" * 120)


def write_rsw(spec, out):
    v = version_of(spec)
    out.header("rsw", spec)
    out.name(spec["name1"], 40)
    out.name(spec["gndFile"], 40)
    out.name(spec["gatFile"], 40)
    if v >= 140:
        out.name(spec["name4"], 40)
    water = spec["water"]
    if v >= 130:
        out.f32(water["level"])
    if v >= 180:
        out.u32(water["type"])
        out.f32(water["waveHeight"])
        out.f32(water["tickDivisor"])
        out.f32(water["waveExtra"])
    if v >= 190:
        out.u32(water["framePeriod"])
    light = spec["light"]
    if v >= 150:
        out.u32(light["angleY"])
        out.u32(light["angleX"])
        out.floats(light["diffuse"])
        out.floats(light["ambient"])
    if v >= 170:
        out.f32(light["opacity"])
    if v >= 160:
        for x in spec["extra"]:
            out.i32(x)
    objects = [rsw_object(o) for o in spec["objects"]]
    out.u32(spec.get("objectCount", len(objects)))
    for o in objects:
        write_rsw_object(o, v, out)


def expect_rsw_object(o, v):
    t = o["type"]
    if t == 1:
        new = v >= 130
        return {"type": 1, "name": fixed_name(o["name"], 40) if new else "",
                "value1": o["value1"] if new else 0, "value2": f32(o["value2"]) if new else 0.0,
                "value3": o["value3"] if new else 0, "file": fixed_name(o["file"], 80),
                "nodeName": fixed_name(o["nodeName"], 80), "position": f32s(o["position"]),
                "rotation": f32s(o["rotation"]), "scale": f32s(o["scale"])}
    if t == 2:
        return {"type": 2, "name": fixed_name(o["name"], 80), "vec": f32s(o["vec"]), "bytes": o["bytes"],
                "value": f32(o["value"])}
    if t == 3:
        return {"type": 3, "name": fixed_name(o["name"], 80), "file": fixed_name(o["file"], 80),
                "vec": f32s(o["vec"]), "value1": f32(o["value1"]), "value2": o["value2"], "value3": o["value3"],
                "value4": f32(o["value4"]), "value5": f32(o["value5"]) if v >= 200 else 0.0}
    return {"type": 4, "name": fixed_name(o["name"], 80), "vec": f32s(o["vec"]), "value1": o["value1"],
            "values": f32s(o["values"])}


def expect_rsw(spec):
    v = version_of(spec)
    water, light = spec["water"], spec["light"]
    if v >= 150:
        lit = {"angleY": light["angleY"], "angleX": light["angleX"], "diffuse": f32s(light["diffuse"]),
               "ambient": [min(f32(f32(a) * 1.5), 1.0) for a in light["ambient"]]}
    else:
        lit = {"angleY": 45, "angleX": 45, "diffuse": [1.0] * 3, "ambient": [f32(0.3)] * 3}
    lit["opacity"] = f32(light["opacity"]) if v >= 170 else 1.0
    objects = [rsw_object(o) for o in spec["objects"]]
    return {
        "version": v, "name1": fixed_name(spec["name1"], 40), "gndFile": fixed_name(spec["gndFile"], 40),
        "gatFile": fixed_name(spec["gatFile"], 40), "name4": fixed_name(spec["name4"], 40) if v >= 140 else "",
        "water": {"level": f32(water["level"]) if v >= 130 else 0.0,
                  "type": water["type"] if v >= 180 else 0,
                  "waveHeight": f32(water["waveHeight"]) if v >= 180 else 1.0,
                  "tickDivisor": f32(water["tickDivisor"]) if v >= 180 else 2.0,
                  "waveExtra": f32(water["waveExtra"]) if v >= 180 else 50.0,
                  "framePeriod": water["framePeriod"] if v >= 190 else 3},
        "light": lit,
        "extra": spec["extra"] if v >= 160 else [-500] * 4,
        "objectCount": len(objects),
        "objects": [expect_rsw_object(o, v) for o in objects],
        "models": [i for i, o in enumerate(objects) if o["type"] == 1],
        "type2": [i for i, o in enumerate(objects) if o["type"] == 2],
        "sounds": [i for i, o in enumerate(objects) if o["type"] == 3],
        "type4": [i for i, o in enumerate(objects) if o["type"] == 4],
    }


# ---------------------------------------------------------------- ground

GND_DEFAULT = {
    "version": [1, 7], "width": 2, "height": 2, "zoom": 10.0, "nameLength": 80,
    "textures": ["grass01.bmp", "rock\\wall02.bmp"], "lightmapSize": [2, 2, 1],
    "lightmapCount": 2, "surfaceCount": 2,
}


def gnd_per_cell(spec):
    w, h, c = spec["lightmapSize"]
    return w * h * c if version_of(spec) >= 170 else 1


def gnd_lightmaps(spec):
    if "lightmaps" in spec:
        return spec["lightmaps"]
    units = gnd_per_cell(spec)
    out = []
    for i in range(spec["lightmapCount"]):
        if version_of(spec) >= 170:
            out.append({"brightness": [(i * 31 + k * 7 + 3) % 256 for k in range(units)],
                        "colours": [[(i + k) % 256, (k * 5 + 1) % 256, (200 - k) % 256] for k in range(units)]})
        else:
            out.append({"unit": [10 + i, 20 + i, 30 + i, 40 + i], "skip": i})
    return out


def gnd_surfaces(spec):
    if "surfaces" in spec:
        return spec["surfaces"]
    return [{"u": [0.0, 0.25, 0.5 + i, 1.0], "v": [0.125, 0.375, 0.625, 0.875 - i], "textureIndex": i,
             "lightmapIndex": -1 if i == 1 else i, "colour": [255, 0, 128, 7 * i]}
            for i in range(spec["surfaceCount"])]


def gnd_cells(spec):
    if "cells" in spec:
        return spec["cells"]
    return [{"heights": [i + 0.5, -i - 1.0, i * 2.0, 9.75], "top": i % 2, "front": -1, "right": 1 - i % 2}
            for i in range(spec["width"] * spec["height"])]


def write_gnd(spec, out):
    v = version_of(spec)
    out.header("gnd", spec)
    out.u32(spec["width"])
    out.u32(spec["height"])
    out.f32(spec["zoom"])
    textures = spec["textures"]
    count = spec.get("textureCount", len(textures))
    out.i32(count)
    out.i32(spec["nameLength"])
    for name in textures[:max(count, 0)]:
        out.name(name, spec["nameLength"])
    lightmaps = gnd_lightmaps(spec)
    out.u32(spec.get("declaredLightmaps", len(lightmaps)))
    for x in spec["lightmapSize"]:
        out.u32(x)
    for lm in lightmaps:
        if "bytes" in lm:  # a whole lightmap given as its file bytes (large benchmark maps)
            out.raw(lm["bytes"])
        elif v >= 170:
            for b in lm["brightness"]:
                out.u8(b)
            for c in lm["colours"]:
                out.raw(bytes(c))
        else:
            out.raw(bytes(lm["unit"]))
            out.u32(lm["skip"])
            out.raw(bytes(range(40)) * lm["skip"])
    surfaces = gnd_surfaces(spec)
    out.u32(len(surfaces))
    for s in surfaces:
        out.floats(s["u"])
        out.floats(s["v"])
        out.raw(struct.pack("<h", s["textureIndex"]))
        out.raw(struct.pack("<h", s["lightmapIndex"]))
        out.raw(bytes(s["colour"]))
    for c in gnd_cells(spec):
        out.floats(c["heights"])
        out.i32(c["top"])
        out.i32(c["front"])
        out.i32(c["right"])


def expect_gnd(spec):
    v = version_of(spec)
    length = spec["nameLength"]
    count = max(spec.get("textureCount", len(spec["textures"])), 0) if length > 0 else 0
    lightmaps = []
    for lm in gnd_lightmaps(spec):
        if v >= 170:
            lightmaps.append([[b] + list(c) + [255] for b, c in zip(lm["brightness"], lm["colours"])])
        else:
            lightmaps.append([[255] + list(lm["unit"])])
    w, h, c = spec["lightmapSize"]
    if gnd_per_cell(spec) == 0:
        lightmaps = []  # lightmaps without units are not kept
    return {
        "version": v, "width": spec["width"], "height": spec["height"],
        "cellCount": spec["width"] * spec["height"], "zoom": f32(spec["zoom"]),
        "textureCount": count, "textureNameStride": length + 1,
        "textures": [fixed_name(t, length) for t in spec["textures"][:count]],
        "lightmapCount": len(lightmaps), "lightmapWidth": w, "lightmapHeight": h, "lightmapCells": c,
        "perCell": gnd_per_cell(spec), "lightmaps": lightmaps, "lightmapTexture": -2,
        "surfaces": [{"u": f32s(s["u"]), "v": f32s(s["v"]), "textureIndex": s["textureIndex"],
                      "lightmapIndex": s["lightmapIndex"], "colour": [f32(b / 255.0) for b in s["colour"]]}
                     for s in gnd_surfaces(spec)],
        "cells": [{"heights": f32s(c["heights"]), "topSurface": c["top"], "frontSurface": c["front"],
                   "rightSurface": c["right"]} for c in gnd_cells(spec)],
    }


# ---------------------------------------------------------------- model

RSM_NODE_DEFAULT = {
    "name": "root", "parent": "", "slots": [1, 0],
    "matrix": [1.0, 0.5, 0.25, 2.0, 3.0, 4.0, -1.0, -2.0, -3.0], "offset": [0.5, 1.5, 2.5],
    "position": [10.0, 20.0, 30.0], "rotAngle": 1.25, "rotAxis": [0.0, 1.0, 0.0], "scale": [1.0, 2.0, 3.0],
    "vertices": [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0], [6.0, 7.0, 8.5]],
    "texCoords": [{"bytes": [1, 2, 3, 4], "u": 0.25, "v": 0.75}, {"bytes": [5, 6, 7, 8], "u": 0.5, "v": 1.0}],
    "faces": [{"v": [0, 1, 2], "t": [1, 0, 1], "slot": 0, "extra16": 0x1234, "extra1": 77, "extra2": 88},
              {"v": [2, 1, 0], "t": [0, 0, 1], "slot": 1, "extra16": 9, "extra1": 1, "extra2": 2}],
    "vecKeys": [[3, 1.0, 2.0, 3.0]],
    "rotKeys": [[0, 0.0, 0.0, 0.0, 1.0], [100, 0.5, 0.5, 0.5, 0.5]],
}

RSM_DEFAULT = {
    "version": [1, 5], "headerA": 0x11223344, "headerB": 500, "headerByte": 7,
    "textures": ["wood.bmp", "stone\\wall.bmp"], "rootName": "root",
    "nodes": [{}], "vecKeys": [[1, 0.5, 0.25, 0.125]],
    "extras": [{"values": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0], "value": 42}],
}


def rsm_nodes(spec):
    return [merge(RSM_NODE_DEFAULT, n) for n in spec["nodes"]]


def write_rsm_node(n, v, out):
    out.name(n["name"], 40)
    out.name(n["parent"], 40)
    out.i32(n.get("slotCount", len(n["slots"])))
    for s in n["slots"]:
        out.u32(s)
    out.floats(n["matrix"] + n["offset"] + n["position"] + [n["rotAngle"]] + n["rotAxis"] + n["scale"])
    out.i32(len(n["vertices"]))
    for p in n["vertices"]:
        out.floats(p)
    out.i32(len(n["texCoords"]))
    for t in n["texCoords"]:
        if v >= 120:
            out.raw(bytes(t["bytes"]))
        out.f32(t["u"])
        out.f32(t["v"])
    out.i32(len(n["faces"]))
    for f in n["faces"]:
        for x in f["v"] + f["t"] + [f["slot"], f["extra16"]]:
            out.u16(x)
        out.u32(f["extra1"])
        if v >= 120:
            out.u32(f["extra2"])
    if v >= 150:
        out.i32(len(n["vecKeys"]))
        for k in n["vecKeys"]:
            out.u32(k[0])
            out.floats(k[1:])
    out.i32(len(n["rotKeys"]))
    for k in n["rotKeys"]:
        out.u32(k[0])
        out.floats(k[1:])


def write_rsm(spec, out):
    v = version_of(spec)
    out.header("rsm", spec)
    out.u32(spec["headerA"])
    out.u32(spec["headerB"])
    if v >= 140:
        out.u8(spec["headerByte"])
    out.raw(bytes(range(16)))
    textures = spec["textures"]
    count = spec.get("textureCount", len(textures))
    out.i32(count)
    for name in textures[:max(count, 0)]:
        out.name(name, 40)
    out.name(spec["rootName"], 40)
    nodes = rsm_nodes(spec)
    out.i32(spec.get("meshCount", len(nodes)))
    for n in nodes:
        write_rsm_node(n, v, out)
    if v >= 150:
        out.i32(len(spec["vecKeys"]))
        for k in spec["vecKeys"]:
            out.u32(k[0])
            out.floats(k[1:])
    out.i32(len(spec["extras"]))
    for e in spec["extras"]:
        out.floats(e["values"])
        if v >= 130:
            out.u32(e["value"])


def expect_rsm_face(f, slots, v):
    if f["slot"] < len(slots):
        texture = slots[f["slot"]]
    elif slots:
        texture = slots[0]
    else:
        texture = 0xFFFFFFFF  # no slot at all: an index no texture list reaches
    return {"vertexIndex": f["v"], "texCoordIndex": f["t"], "textureIndex": texture,
            "extra16": f["extra16"], "extra1": f["extra1"], "extra2": f["extra2"] if v >= 120 else 0}


def expect_rsm_node(n, v):
    return {"name": fixed_name(n["name"], 40), "parent": fixed_name(n["parent"], 40),
            "matrix": f32s(n["matrix"]), "offset": f32s(n["offset"]), "position": f32s(n["position"]),
            "rotAngle": f32(n["rotAngle"]), "rotAxis": f32s(n["rotAxis"]), "scale": f32s(n["scale"]),
            "vertices": [f32s(p) for p in n["vertices"]],
            "texCoords": [{"bytes": t["bytes"] if v >= 120 else [255] * 4, "u": f32(t["u"]), "v": f32(t["v"])}
                          for t in n["texCoords"]],
            "faces": [expect_rsm_face(f, n["slots"], v) for f in n["faces"]],
            "vecKeys": [[k[0]] + f32s(k[1:]) for k in n["vecKeys"]] if v >= 150 else [],
            "rotKeys": [[k[0]] + f32s(k[1:]) for k in n["rotKeys"]]}


def rsm_root(spec, nodes):
    root_name = fixed_name(spec["rootName"], 40)
    root = None
    for i, n in enumerate(nodes):
        if fixed_name(n["name"], 40) == root_name:
            root = i
    if root_name == "borf" and nodes:
        root = 0
    return root_name, root


def expect_rsm(spec):
    v = version_of(spec)
    nodes = rsm_nodes(spec)
    root_name, root = rsm_root(spec, nodes)
    if root is None:
        return {"error": "RSM: root Mesh defined as '%s' / not found in mesh array! (root mesh missing)" % root_name}
    count = max(spec.get("textureCount", len(spec["textures"])), 0)
    return {
        "version": v, "headerA": spec["headerA"], "headerB": spec["headerB"],
        "headerByte": spec["headerByte"] if v >= 140 else 255,
        "textureCount": count, "textures": [fixed_name(t, 40) for t in spec["textures"][:count]],
        "rootName": root_name, "meshCount": len(nodes), "rootIndex": root,
        "nodes": [expect_rsm_node(n, v) for n in nodes],
        "vecKeys": [[k[0]] + f32s(k[1:]) for k in spec["vecKeys"]] if v >= 150 else [],
        "extras": [{"values": f32s(e["values"]), "value": e["value"] if v >= 130 else 0} for e in spec["extras"]],
    }


# ---------------------------------------------------------------- common

DEFAULTS = {"gat": GAT_DEFAULT, "rsw": RSW_DEFAULT, "gnd": GND_DEFAULT, "rsm": RSM_DEFAULT}
WRITERS = {"gat": write_gat, "rsw": write_rsw, "gnd": write_gnd, "rsm": write_rsm}
EXPECTERS = {"gat": expect_gat, "rsw": expect_rsw, "gnd": expect_gnd, "rsm": expect_rsm}


def build(fmt, given, expect=True):
    """The file bytes for a spec, and (when asked) what a reader must make of them."""
    spec = merge(DEFAULTS[fmt], given)
    out = Out()
    WRITERS[fmt](spec, out)
    data = bytes(out.data)
    if "truncate" in spec:
        cut = spec["truncate"] % len(data)  # negative: bytes off the end
        data = data[:cut]
        if cut < 6:
            return data, {"error": "invalid %s Header" % TAGS[fmt]}
        offset = min(end for end in out.ends if end > cut)
        return data, {"error": "%s: Input stream Error - tried to seek to offset %u which is out of range "
                               "(size: %u)" % (TAGS[fmt], offset, cut)}
    data += bytes.fromhex(spec.get("trailing", ""))
    if not expect:
        return data, None
    if "magic" in spec:
        return data, {"error": "invalid %s Header" % TAGS[fmt]}
    return data, EXPECTERS[fmt](spec)


def stream_error(fmt, offset, size):
    return {"error": "%s: Input stream Error - tried to seek to offset %u which is out of range (size: %u)"
                     % (TAGS[fmt], offset, size)}


# ---------------------------------------------------------------- case tables

def rsw_versions():
    # every threshold, and the versions just below them
    pairs = [(0, 0), (1, 2), (1, 3), (1, 4), (1, 5), (1, 6), (1, 7), (1, 8), (1, 9), (2, 0), (2, 1)]
    mixed = [{"type": 3}, {"type": 1}, {"type": 4}, {"type": 2}, {"type": 1, "file": "b.rsm"}, {"type": 3}]
    return [("v%d%d" % p, {"version": list(p), "objects": mixed}, None) for p in pairs]


def rsm_versions():
    pairs = [(1, 1), (1, 2), (1, 3), (1, 4), (1, 5), (2, 0)]
    return [("v%d%d" % p, {"version": list(p)}, None) for p in pairs]


def cases(fmt):
    """(name, spec, expected) per case. expected: None for what build() states, a
    dict, or a function of the file size giving the dict."""
    if fmt == "gat":
        return [
            ("v12_2x2", {}, None),
            ("empty_0x0", {"width": 0, "height": 0}, None),
            ("version_bytes_2_5_wide", {"version": [2, 5], "width": 3, "height": 1}, None),
            ("trailing_bytes", {"trailing": "abcd"}, None),
            ("three_of_four_cells", {"cells": gat_cells(GAT_DEFAULT)[:3]}, stream_error("gat", 78, 74)),
            ("cut_in_cell", {"truncate": 30}, None),
            ("cut_in_header", {"truncate": 9}, None),
            ("five_bytes", {"truncate": 5}, None),
            ("bad_magic", {"magic": "GRAX"}, None),
            ("huge_grid_no_cells", {"width": 0xFFFFFFFF, "height": 0xFFFFFFFF, "cells": []},
             stream_error("gat", 18, 14)),
        ]
    if fmt == "rsw":
        long40, long80 = "n" * 39 + "X", "m" * 79 + "Y"
        return rsw_versions() + [
            ("no_objects", {"objects": []}, None),
            ("ambient_0_5", {"version": [1, 5], "light": {"ambient": [0.5, 0.8, 0.0]}}, None),
            ("names_without_nul", {"name1": long40, "gndFile": long40, "name4": long40,
                                   "objects": [{"type": 1, "name": long40, "file": long80, "nodeName": long80},
                                               {"type": 3, "name": long80, "file": long80}]}, None),
            ("trailing_bytes", {"objects": [{"type": 4}], "trailing": "00112233"}, None),
            ("v22_refused", {"version": [2, 2]}, {"error": "RSW: unsupported version v220\n"}),
            ("v99_refused", {"version": [9, 9]}, {"error": "RSW: unsupported version v990\n"}),
            ("type5_refused", {"objects": [{"type": 1}, {"type": 5}]}, {"error": "Unknown Object type"}),
            ("cut_in_model", {"objects": [{"type": 1}, {"type": 1}], "truncate": 700}, None),
            ("cut_in_sound_v19", {"version": [1, 9], "objects": [{"type": 3}], "truncate": 300}, None),
            ("cut_in_header", {"truncate": 100}, None),
            ("five_bytes", {"truncate": 5}, None),
            ("bad_magic", {"magic": "GRSX"}, None),
            # count far beyond the bytes: the stream error at the first missing field
            ("huge_count", {"version": [1, 2], "objectCount": 0xFFFFFFFF}, lambda size: stream_error("rsw", 134, size)),
        ]
    if fmt == "gnd":
        return [
            ("v17", {}, None),
            ("v16_forced_per_cell", {"version": [1, 6], "lightmapSize": [8, 8, 1], "lightmapCount": 3}, None),
            ("v17_8x8", {"lightmapSize": [8, 8, 1], "lightmapCount": 2}, None),
            ("v20", {"version": [2, 0], "width": 3, "height": 1}, None),
            ("no_textures", {"textureCount": 0}, None),
            ("negative_texture_count", {"textureCount": -1}, None),
            ("name_length_80", {"textures": ["a" * 79 + "Z", "short.bmp"]}, None),
            ("name_length_16", {"nameLength": 16, "textures": ["abcdefghijklmnopqrst", "x.bmp"]}, None),
            ("colour_bytes", {"surfaces": [{"u": [0.0] * 4, "v": [1.0] * 4, "textureIndex": -3,
                                            "lightmapIndex": 0x7FFF, "colour": [255, 0, 1, 254]}]}, None),
            ("no_lightmaps_surfaces_cells", {"width": 0, "height": 0, "lightmapCount": 0, "surfaceCount": 0},
             None),
            ("lightmaps_without_units", {"lightmapSize": [0, 8, 1], "lightmapCount": 3}, None),
            ("name_length_0", {"nameLength": 0, "textures": ["", "", ""]}, None),
            ("trailing_byte", {"trailing": "ee"}, None),
            ("cut_in_cells", {"truncate": -10}, None),
            ("cut_in_skip_list_v16", {"version": [1, 6], "lightmapCount": 3, "truncate": 240}, None),
            ("cut_in_colours", {"truncate": 207}, None),
            ("five_bytes", {"truncate": 5}, None),
            ("bad_magic", {"magic": "GRGX"}, None),
            ("negative_name_length", {"nameLength": -1, "textureCount": 2, "textures": []},
             lambda size: stream_error("gnd", 26 + 0xFFFFFFFF, size)),
        ]
    if fmt == "rsm":
        return rsm_versions() + [
            ("root_by_name", {"rootName": "second", "nodes": [{"name": "first"}, {"name": "second"},
                                                               {"name": "third", "parent": "second"}]}, None),
            ("root_twice_later_wins", {"rootName": "twin", "nodes": [{"name": "twin"}, {"name": "other"},
                                                                      {"name": "twin"}]}, None),
            ("borf_is_node_0", {"rootName": "borf", "nodes": [{"name": "a"}, {"name": "borf"}]}, None),
            ("root_missing", {"rootName": "nowhere", "nodes": [{"name": "a"}, {"name": "b"}]}, None),
            ("no_meshes_borf", {"rootName": "borf", "nodes": []}, None),
            ("slot_fallback", {"nodes": [{"slots": [5, 6], "faces": [
                {"v": [0, 0, 0], "t": [0, 0, 0], "slot": 2, "extra16": 0, "extra1": 0, "extra2": 0},
                {"v": [1, 1, 1], "t": [1, 1, 1], "slot": 0xFFFF, "extra16": 0, "extra1": 0, "extra2": 0},
                {"v": [2, 2, 2], "t": [0, 1, 0], "slot": 1, "extra16": 0, "extra1": 0, "extra2": 0}]}]}, None),
            ("no_slots", {"nodes": [{"slots": []}]}, None),
            ("negative_slot_count", {"nodes": [{"slots": [], "slotCount": -4}]}, None),
            ("no_textures", {"textures": []}, None),
            ("negative_texture_count", {"textureCount": -2}, None),
            ("keys_and_extras", {"version": [2, 0], "vecKeys": [[1, 1.0, 2.0, 3.0], [9, -1.0, -2.0, -3.0]],
                                 "extras": [{"values": [float(i) for i in range(9)], "value": 5},
                                            {"values": [0.5] * 9, "value": 6}],
                                 "nodes": [{"vecKeys": [[1, 2.0, 3.0, 4.0], [2, 5.0, 6.0, 7.0]],
                                            "rotKeys": [[10, 0.1, 0.2, 0.3, 0.4]]}]}, None),
            ("extras_v12", {"version": [1, 2], "extras": [{"values": [2.0] * 9, "value": 5}]}, None),
            ("trailing_bytes", {"trailing": "0102030405"}, None),
            ("cut_in_faces", {"truncate": 430}, None),
            ("cut_in_second_node", {"nodes": [{"name": "root"}, {"name": "leaf"}], "truncate": 700}, None),
            ("six_bytes", {"truncate": 6}, None),
            ("five_bytes", {"truncate": 5}, None),
            ("bad_magic", {"magic": "GRSX"}, None),
            ("huge_mesh_count", {"meshCount": 0x7FFFFFFF, "nodes": [], "vecKeys": [], "extras": []},
             lambda size: stream_error("rsm", 159 + 40, size)),
        ]
    raise SystemExit("unknown format %r" % fmt)


# ---------------------------------------------------------------- comparison

def diff(expected, actual, path="$"):
    """The first difference as text, or None. Floats compare as f32."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return "%s: expected an object, got %r" % (path, actual)
        if set(expected) != set(actual):
            return "%s: keys differ: expected %s, got %s" % (path, sorted(expected), sorted(actual))
        for key in expected:
            d = diff(expected[key], actual[key], "%s.%s" % (path, key))
            if d:
                return d
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(expected) != len(actual):
            return "%s: expected %r, got %r" % (path, expected, actual)
        for i, (e, a) in enumerate(zip(expected, actual)):
            d = diff(e, a, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    if isinstance(expected, float) or isinstance(actual, float):
        if isinstance(actual, (int, float)) and not isinstance(actual, bool) and f32(actual) == f32(expected):
            return None
        return "%s: expected %r, got %r" % (path, expected, actual)
    if expected != actual or type(expected) != type(actual):
        return "%s: expected %r, got %r" % (path, expected, actual)
    return None


def run_dump(dump, fmt, path):
    result = subprocess.run([dump, fmt, path], capture_output=True, timeout=60)
    if result.returncode not in (0, 2):
        return None, "dump tool exit %d: %s" % (result.returncode, result.stderr.decode("latin-1"))
    try:
        return json.loads(result.stdout.decode("latin-1")), None
    except ValueError as e:
        return None, "unreadable dump output (%s): %r" % (e, result.stdout[:200])


def check(fmts, dump):
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in fmts:
            for name, given, expected in cases(fmt):
                data, stated = build(fmt, given, expected is None)
                if callable(expected):
                    expected = expected(len(data))
                expected = expected or stated
                path = os.path.join(tmp, "%s_%s.%s" % (fmt, name, fmt))
                with open(path, "wb") as f:
                    f.write(data)
                actual, problem = run_dump(dump, fmt, path)
                problem = problem or diff(expected, actual)
                if problem:
                    failures += 1
                    print("FAIL %s %s: %s" % (fmt, name, problem))
                else:
                    print("ok   %s %s" % (fmt, name))
    print("%d failure(s)" % failures)
    return 1 if failures else 0


def corpus(directory):
    for fmt in FORMATS:
        target = os.path.join(directory, fmt)
        os.makedirs(target, exist_ok=True)
        for name, given, _ in cases(fmt):
            data, _ = build(fmt, given, False)
            with open(os.path.join(target, name + "." + fmt), "wb") as f:
                f.write(data)


def load_spec(arg):
    if arg is None:
        return {}
    if arg.startswith("@"):
        with open(arg[1:]) as f:
            return json.load(f)
    return json.loads(arg)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    command = argv[1]
    if command == "write" and len(argv) in (4, 5):
        data, _ = build(argv[2], load_spec(argv[4] if len(argv) == 5 else None), False)
        with open(argv[3], "wb") as f:
            f.write(data)
        return 0
    if command == "expect" and len(argv) in (3, 4):
        _, expected = build(argv[2], load_spec(argv[3] if len(argv) == 4 else None))
        print(json.dumps(expected, indent=1))
        return 0
    if command == "check" and len(argv) == 4:
        return check(FORMATS if argv[2] == "all" else [argv[2]], argv[3])
    if command == "corpus" and len(argv) == 3:
        corpus(argv[2])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
