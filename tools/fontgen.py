#!/usr/bin/python3
"""Writes the client's bitmap fonts in the RFNT format (version 1).

  fontgen.py OUTDIR          system_14pt.fnt and system_14pt_bold.fnt in OUTDIR
  fontgen.py --solid FILE    a test font: 3 x 3 opaque atlas, glyph c is
                             (c % 10) + 1 pixels wide and 8 high

Layout, little-endian: "RFNT", u16 version 1, u8 line height, 256 u8
advance widths, 256 x 4 f64 rectangles (left u, right u, top v, bottom v),
u32 atlas height, u32 atlas width, then width x height alpha bytes, row after
row from the top (v = 0).
"""
import os
import struct
import sys

# 5 x 7 glyphs for ' ' to '~': five column bytes each, bit 0 the top row.
GLYPHS = bytes.fromhex(
    "0000000000" "00005f0000" "0007000700" "147f147f14" "242a7f2a12" "2313086462" "3649552250" "0005030000"
    "001c224100" "0041221c00" "082a1c2a08" "08083e0808" "0050300000" "0808080808" "0060600000" "2010080402"
    "3e5149453e" "00427f4000" "4261514946" "2141454b31" "1814127f10" "2745454539" "3c4a494930" "0171090503"
    "3649494936" "064949291e" "0036360000" "0056360000" "0008142241" "1414141414" "4122140800" "0201510906"
    "3249794136" "7e1111117e" "7f49494936" "3e41414122" "7f4141221c" "7f49494941" "7f09090101" "3e41415132"
    "7f0808087f" "00417f4100" "2040413f01" "7f08142241" "7f40404040" "7f0204027f" "7f0408107f" "3e4141413e"
    "7f09090906" "3e4151215e" "7f09192946" "4649494931" "01017f0101" "3f4040403f" "1f2040201f" "7f2018207f"
    "6314081463" "0304780403" "6151494543" "00007f4141" "0204081020" "41417f0000" "0402010204" "4040404040"
    "0001020400" "2054545478" "7f48444438" "3844444420" "384444487f" "3854545418" "087e090102" "081454543c"
    "7f08040478" "00447d4000" "2040443d00" "007f102844" "00417f4000" "7c04180478" "7c08040478" "3844444438"
    "7c14141408" "081414187c" "7c08040408" "4854545420" "043f444020" "3c4040207c" "1c2040201c" "3c4030403c"
    "4428102844" "0c5050503c" "4464544c44" "0008364100" "00007f0000" "0041360800" "08082a1c08")

CELL = 16           # atlas cell per glyph, 16 x 16 cells in a 256 x 256 atlas
SCALE = 2           # 5 x 7 glyphs drawn 10 x 14
LINE_HEIGHT = 16
ADVANCE = 12


def glyph_pixels(code, bold):
    """Set pixels (x, y) of the scaled glyph, origin top-left."""
    if code < 0x20 or code > 0x7E:
        return set()
    cols = GLYPHS[(code - 0x20) * 5:(code - 0x20) * 5 + 5]
    out = set()
    for cx, bits in enumerate(cols):
        for cy in range(7):
            if bits >> cy & 1:
                for dx in range(SCALE + (1 if bold else 0)):
                    for dy in range(SCALE):
                        out.add((1 + cx * SCALE + dx, 1 + cy * SCALE + dy))
    return out


def rfnt(height, widths, rects, atlas_w, atlas_h, texels):
    assert len(widths) == 256 and len(rects) == 256 and len(texels) == atlas_w * atlas_h
    out = bytearray(b"RFNT")
    out += struct.pack("<HB", 1, height)
    out += bytes(widths)
    for r in rects:
        out += struct.pack("<4d", *r)
    out += struct.pack("<II", atlas_h, atlas_w)
    out += texels
    return bytes(out)


def system_font(bold):
    size = CELL * 16
    texels = bytearray(size * size)
    advance = ADVANCE + (1 if bold else 0)
    widths, rects = [], []
    for code in range(256):
        ox, oy = (code % 16) * CELL, (code // 16) * CELL
        for (x, y) in glyph_pixels(code, bold):
            texels[(oy + y) * size + ox + x] = 255
        widths.append(advance)
        rects.append((ox / size, (ox + advance) / size, oy / size, (oy + LINE_HEIGHT) / size))
    return rfnt(LINE_HEIGHT, widths, rects, size, size, texels)


def solid_font():
    widths = [(c % 10) + 1 for c in range(256)]
    rects = [(0.0, 1.0, 0.0, 1.0)] * 256
    return rfnt(8, widths, rects, 3, 3, bytes([255] * 9))


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) == 3 and argv[1] == "--solid":
        write(argv[2], solid_font())
    elif len(argv) == 2:
        write(os.path.join(argv[1], "system_14pt.fnt"), system_font(False))
        write(os.path.join(argv[1], "system_14pt_bold.fnt"), system_font(True))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
