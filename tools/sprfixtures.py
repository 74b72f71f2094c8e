#!/usr/bin/python3
"""Writes sprite (.spr) and action (.act) test files into a directory.

Each case NAME gets NAME.spr or NAME.act, NAME.expect (the parsed object as
text, or "error <message>"), optionally NAME.pal (an external palette) and
NAME.log (a line the log must hold). cases.txt lists "spr NAME" / "act NAME".
Files are written byte by byte from the format layouts.
"""
import os
import struct
import sys

OUT = sys.argv[1] if len(sys.argv) > 1 else "."
CASES = []


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def emit(kind, name, data, expect, pal=None, log=None):
    CASES.append("%s %s" % (kind, name))
    with open(os.path.join(OUT, "%s.%s" % (name, kind)), "wb") as f:
        f.write(data)
    with open(os.path.join(OUT, name + ".expect"), "w") as f:
        f.write(expect)
    if pal is not None:
        with open(os.path.join(OUT, name + ".pal"), "wb") as f:
            f.write(pal)
    if log is not None:
        with open(os.path.join(OUT, name + ".log"), "w") as f:
            f.write(log)


def stream_error(tag, offset, size):
    return "error %s: Input stream Error - tried to seek to offset %u which is out of range (size: %u)" % (
        tag, offset, size)


# ---- sprites -----------------------------------------------------------

def palette_bytes(seed):
    return bytes((i * 7 + seed) % 256 if j < 3 else 0x5A for i in range(256) for j in range(4))


def rle_encode(indices):
    out = b""
    i = 0
    while i < len(indices):
        if indices[i]:
            out += bytes((indices[i],))
            i += 1
            continue
        n = 0
        while i < len(indices) and indices[i] == 0 and n < 255:
            n += 1
            i += 1
        out += bytes((0, n))
    return out


def spr_file(minor, major, pal_frames, rgb_frames, palette, rle_override=None, tail_adjust=0, rgb_field=None):
    version = minor * 10 + major * 100
    out = b"SP" + bytes((minor, major)) + struct.pack("<H", len(pal_frames))
    if version >= 111:
        out += struct.pack("<H", len(rgb_frames) if rgb_field is None else rgb_field)
    for k, (w, h, idx) in enumerate(pal_frames):
        out += struct.pack("<HH", w, h)
        if version >= 210:
            enc = rle_override[k] if rle_override and k in rle_override else rle_encode(idx)
            out += struct.pack("<H", len(enc)) + enc
        else:
            out += bytes(idx)
    for (w, h, px) in rgb_frames:
        out += struct.pack("<HH", w, h) + px
    pal = palette + bytes(max(0, tail_adjust))
    if tail_adjust < 0:
        pal = pal[:tail_adjust]
    return out + pal


# The largest texture side the readers take when no GL driver told them.
MAX_SIDE = 8192


def kept(w, h):
    """Whether a frame keeps its pixels: empty and oversized frames do not."""
    return w * h != 0 and w <= MAX_SIDE and h <= MAX_SIDE


def spr_expect(version, pal_frames, rgb_frames, palette):
    lines = ["version %u" % version, "frames %u" % (len(pal_frames) + len(rgb_frames))]
    n = 0
    for (w, h, idx) in pal_frames:
        lines.append("frame %u rgba 0 %ux%u %s" % (n, w, h, bytes(idx).hex() if kept(w, h) else "-"))
        n += 1
    for (w, h, px) in rgb_frames:
        lines.append("frame %u rgba 1 %ux%u %s" % (n, w, h, px.hex() if kept(w, h) else "-"))
        n += 1
    lines.append("palette " + palette.hex())
    return "\n".join(lines) + "\n"


def sprite_cases():
    pal = palette_bytes(3)
    pf = [(2, 3, [1, 0, 2, 3, 255, 7]), (1, 2, [9, 0])]
    rf = [(2, 1, bytes(range(10, 18)))]
    for minor, major, name in ((0, 1, "spr_v100"), (1, 1, "spr_v110"), (0, 2, "spr_v200"), (1, 2, "spr_v210")):
        version = minor * 10 + major * 100
        rgb = rf if version >= 111 else []
        emit("spr", name, spr_file(minor, major, pf, rgb, pal), spr_expect(version, pf, rgb, pal))

    rle = {0: bytes((5, 0, 3, 7))}
    one = [(1, 5, [5, 0, 0, 0, 7])]
    emit("spr", "spr_rle_5037", spr_file(1, 2, one, [], pal, rle), spr_expect(210, one, [], pal))
    long_zero = [(40, 10, [0] * 399 + [4])]
    emit("spr", "spr_rle_long_zero_runs", spr_file(1, 2, long_zero, [], pal), spr_expect(210, long_zero, [], pal))
    # The transparent tail needs no bytes: a short stream leaves it at 0.
    short = [(3, 3, [6, 0, 0, 0, 0, 0, 0, 0, 0])]
    emit("spr", "spr_rle_short_stream", spr_file(1, 2, short, [], pal, {0: bytes((6,))}), spr_expect(210, short, [], pal))
    emit("spr", "spr_rle_zero_last",
         spr_file(1, 2, [(1, 5, [0] * 5)], [], pal, {0: bytes((5, 0))}),
         "error SPR: frame 0: run-length data ends inside a run")
    emit("spr", "spr_rle_index_overflow",
         spr_file(1, 2, [(1, 2, [0, 0])], [], pal, {0: bytes((1, 2, 3))}),
         "error SPR: frame 0: run-length data past the frame's pixels")
    # Fifty (0, 0) pairs of 2000 announced bytes, then the file ends: the next
    # byte read fails (the palette is gone too).
    cut_rle = b"SP" + bytes((1, 2)) + struct.pack("<HHHHH", 1, 0, 1, 1, 2000) + bytes(100)
    emit("spr", "spr_rle_cut", cut_rle, stream_error("SPR", len(cut_rle) + 1, len(cut_rle)))
    emit("spr", "spr_rle_run_overflow",
         spr_file(1, 2, [(1, 2, [0, 0])], [], pal, {0: bytes((1, 0, 2))}),
         "error SPR: frame 0: run-length data past the frame's pixels")

    for adjust in (-1, 1):
        emit("spr", "spr_palette_%d" % (1024 + adjust), spr_file(0, 2, pf, rf, pal, tail_adjust=adjust),
             "error SPR: file corrupt / incompatible? - No space left for embedded pal! (left: %u != 1024)"
             % (1024 + adjust))
    ext = palette_bytes(99)
    emit("spr", "spr_external_palette", spr_file(0, 2, pf, rf, pal), spr_expect(200, pf, rf, ext), pal=ext)

    empty = [(0, 3, []), (2, 1, [1, 2])]
    emit("spr", "spr_empty_frame", spr_file(0, 1, empty, [], pal), spr_expect(100, empty, [], pal),
         log="SPR: frame 0 is empty (0x3), skipped\n")
    empty_rgb = [(4, 0, b"")]
    emit("spr", "spr_empty_rgb_frame", spr_file(0, 2, [], empty_rgb, pal), spr_expect(200, [], empty_rgb, pal),
         log="SPR: frame 0 is empty (4x0), skipped\n")

    emit("spr", "spr_magic", b"SQ" + spr_file(0, 2, pf, rf, pal)[2:], "error Invalid SPR Header (magic)")
    emit("spr", "spr_one_byte", b"S", "error Invalid SPR Header (magic)")
    emit("spr", "spr_version_220", spr_file(2, 2, [], [], pal), "error SPR: Usupported Version 220\n")
    emit("spr", "spr_version_90", spr_file(9, 0, [], [], pal), "error SPR: Usupported Version 90\n")
    # A 2x3 palette frame with 5 of its 6 index bytes: the read of 6 at offset 12 fails.
    cut = b"SP" + bytes((0, 2)) + struct.pack("<HHHH", 1, 0, 2, 3) + bytes(5)
    emit("spr", "spr_cut_pixels", cut, stream_error("SPR", 12 + 6, len(cut)))
    big_rgb = b"SP" + bytes((0, 2)) + struct.pack("<HHHH", 0, 1, 0xFFFF, 0xFFFF) + pal
    emit("spr", "spr_huge_rgb_frame", big_rgb, stream_error("SPR", 12 + 0xFFFF * 0xFFFF * 4, len(big_rgb)))
    # A frame larger than a texture keeps its slot but no pixels.
    big_rle = b"SP" + bytes((1, 2)) + struct.pack("<HHHHH", 1, 0, 0xFFFF, 0xFFFF, 0) + pal
    emit("spr", "spr_huge_rle_frame", big_rle, spr_expect(210, [(0xFFFF, 0xFFFF, [])], [], pal),
         log="SPR: frame 0 (65535x65535) is too large for a texture - left empty\n")
    wide = [(MAX_SIDE + 1, 1, [3] * (MAX_SIDE + 1)), (2, 1, [4, 5])]
    emit("spr", "spr_wide_stored_frame", spr_file(0, 1, wide, [], pal), spr_expect(100, wide, [], pal),
         log="SPR: frame 0 (8193x1) is too large for a texture - left empty\n")
    tall_rgb = [(1, MAX_SIDE + 1, bytes(4 * (MAX_SIDE + 1)))]
    emit("spr", "spr_tall_rgb_frame", spr_file(0, 2, [], tall_rgb, pal), spr_expect(200, [], tall_rgb, pal),
         log="SPR: frame 0 (1x8193) is too large for a texture - left empty\n")
    # As large as a texture may be, from a file that cannot make that many pixels.
    side_rle = b"SP" + bytes((1, 2)) + struct.pack("<HHHHH", 1, 0, MAX_SIDE, MAX_SIDE, 0) + pal
    emit("spr", "spr_rle_frame_beyond_file", side_rle, "error SPR: frame 0 too large (8192x8192)")
    side_stored = b"SP" + bytes((0, 1)) + struct.pack("<HHH", 1, MAX_SIDE, MAX_SIDE) + bytes(64) + pal
    emit("spr", "spr_stored_frame_beyond_file", side_stored,
         stream_error("SPR", 10 + MAX_SIDE * MAX_SIDE, len(side_stored)))
    many = b"SP" + bytes((0, 2)) + struct.pack("<HH", 0xFFFF, 1) + pal
    emit("spr", "spr_too_many_frames", many, "error SPR: too many frames (65536)")


# ---- actions -----------------------------------------------------------

def act_file(minor, major, actions, names=(), values=(), extra=b""):
    version = minor * 10 + major * 100
    out = b"AC" + bytes((minor, major)) + struct.pack("<H", len(actions)) + bytes(range(10))
    for frames in actions:
        out += struct.pack("<I", len(frames))
        for fr in frames:
            out += bytes((0xEE,)) * 32 + struct.pack("<I", len(fr["layers"]))
            for l in fr["layers"]:
                out += struct.pack("<IIII", l["v0"], l["v1"], l["v2"], l["flag"])
                out += bytes(l["colour"]) + struct.pack("<f", l["f1"])
                if version >= 240:
                    out += struct.pack("<f", l["f2"])
                out += struct.pack("<II", l["v3"], l["v4"])
                if version >= 250:
                    out += struct.pack("<II", l["v5"], l["v6"])
            out += struct.pack("<I", fr["value"])
            if version >= 230:
                out += struct.pack("<I", len(fr["points"]))
                for p in fr["points"]:
                    out += struct.pack("<IIII", *p)
    if version >= 210:
        out += struct.pack("<I", len(names))
        for n in names:
            out += n
    if version >= 220:
        for v in values:
            out += struct.pack("<f", v)
    return out + extra


def act_expect(version, actions, names, values):
    lines = ["version %u" % version, "actions %u" % len(actions)]
    for a, frames in enumerate(actions):
        value = f32(f32(values[a]) * 25.0) if version >= 220 else 150.0
        lines.append("action %u frames %u value %.6f" % (a, len(frames), value))
        for fr in frames:
            pts = fr["points"] if version >= 230 else []
            lines.append("frame layers %u value %u points %u" % (len(fr["layers"]), fr["value"], len(pts)))
            for p in pts:
                lines.append("point %u %u %u %u" % tuple(p))
            for l in fr["layers"]:
                f1 = f32(l["f1"])
                f2 = f32(l["f2"]) if version >= 240 else f1
                more = (l["v3"], l["v4"]) + ((l["v5"], l["v6"]) if version >= 250 else (0, 0))
                lines.append("layer %u %u %u flag %d colour %.6f %.6f %.6f %.6f factors %.6f %.6f more %u %u %u %u" % (
                    (l["v0"], l["v1"], l["v2"], 1 if l["flag"] else 0) + tuple(f32(c / 255.0) for c in l["colour"])
                    + (f1, f2) + more))
    shown = names if version >= 210 else []
    lines.append("names %u" % len(shown))
    for n in shown:
        lines.append("name " + n.split(b"\0")[0].decode("latin-1"))
    return "\n".join(lines) + "\n"


def layer(seed):
    return dict(v0=seed, v1=seed + 1, v2=seed + 2, flag=(seed % 3) * 7, colour=(seed % 256, 255, 0, 128),
                f1=0.5 + seed, f2=2.25 + seed, v3=seed * 3, v4=seed * 5, v5=seed * 7, v6=seed * 11)


def action_cases():
    actions = [
        [dict(layers=[layer(1), layer(2)], value=77, points=[(1, 2, 3, 4)]),
         dict(layers=[], value=0, points=[])],
        [dict(layers=[layer(9)], value=5, points=[(5, 6, 7, 8), (9, 10, 11, 12)])],
        [],
    ]
    names = [b"idle".ljust(40, b"\0"), b"W" * 40]  # the second fills all 40 bytes
    values = [4.0, 0.5, 3.0]
    for minor in range(6):
        version = 200 + minor * 10
        emit("act", "act_v%u" % version, act_file(minor, 2, actions, names, values),
             act_expect(version, actions, names, values))
    emit("act", "act_empty_v250", act_file(5, 2, [], [], []), act_expect(250, [], [], []))
    emit("act", "act_leftover", act_file(0, 2, actions, extra=b"\0\0"), act_expect(200, actions, [], []),
         log="vdact() - bug in parser??\n")

    emit("act", "act_magic", b"AD" + act_file(0, 2, [])[2:], "error Invalid ACT Header (magic)")
    emit("act", "act_version_260", act_file(6, 2, []), "error ACT: Usupported Version 260\n")
    emit("act", "act_version_190", act_file(9, 1, []), "error ACT: Usupported Version 190\n")
    full = act_file(0, 2, [[dict(layers=[layer(1)], value=1, points=[])]])
    # The last field of the frame (its u32 value) is cut short by one byte.
    emit("act", "act_cut_frame_value", full[:-1], stream_error("ACT", len(full), len(full) - 1))
    # Counts that the bytes left cannot hold fail at the first missing field,
    # as reading them one by one does.
    huge_actions = b"AC" + bytes((0, 2)) + struct.pack("<H", 0xFFFF) + bytes(10) + bytes(8)
    # actions 0 and 1 have no frames; the frame count of action 2 is missing
    emit("act", "act_huge_action_count", huge_actions, stream_error("ACT", 24 + 4, len(huge_actions)))
    huge_layers = b"AC" + bytes((0, 2)) + struct.pack("<H", 1) + bytes(10) + struct.pack("<I", 1) + bytes(32) \
        + struct.pack("<I", 0xFFFFFFFF) + bytes(4)
    # layer 0: value0 is there, value1 is not
    emit("act", "act_huge_layer_count", huge_layers, stream_error("ACT", 60 + 4, len(huge_layers)))
    huge_names = b"AC" + bytes((1, 2)) + struct.pack("<H", 0) + bytes(10) + struct.pack("<I", 0x7FFFFFFF)
    emit("act", "act_huge_name_count", huge_names, stream_error("ACT", 20 + 40, len(huge_names)))
    # Version 230: frame 0 is whole up to its point count, point 0 has one u32 of four.
    huge_frames = b"AC" + bytes((3, 2)) + struct.pack("<H", 1) + bytes(10) + struct.pack("<I", 0xFFFFFFFF) \
        + bytes(32) + struct.pack("<III", 0, 7, 0xFFFFFFFF) + bytes(6)
    emit("act", "act_huge_frame_and_point_count", huge_frames, stream_error("ACT", 68 + 4, len(huge_frames)))
    # Frame 0 with its layer is whole; frame 1 of 1000 ends inside its skipped header.
    one = act_file(0, 2, [[dict(layers=[layer(3)], value=2, points=[])]])
    many_frames = one[:16] + struct.pack("<I", 1000) + one[20:] + bytes(5)
    emit("act", "act_many_frames_cut", many_frames, stream_error("ACT", len(one) + 32, len(many_frames)))
    emit("act", "act_cut_names", act_file(1, 2, [], [b"x" * 40], [])[:-3],
         stream_error("ACT", 20 + 40, 20 + 37))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    sprite_cases()
    action_cases()
    with open(os.path.join(OUT, "cases.txt"), "w") as f:
        f.write("\n".join(CASES) + "\n")
