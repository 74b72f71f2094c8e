#!/usr/bin/python3
"""Builds a small coherent map inside an archive for the extraction tool, and
lists what the tool must write.

    extractfixture.py DIR [CASE]

CASE is "good" (default), "missingtexture", "traversal", "badmodel" (the
second model's magic is wrong: its reader throws once it has been written) or
"large" (as good, with a ground texture of 2.5 MB, written in several steps). Writes DIR/data.qvf
and DIR/expected.json: {"files": [[path, hex], ...] in the order the tool
writes them (a later write of the same path replaces the earlier one),
"log": [lines the tool logs, in order]}. Standard library only.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mapfixtures  # noqa: E402
import qvf  # noqa: E402


def build(case):
    oak = "Tree\\Oak.rsm"
    models = {
        oak: ["bark.bmp", "Shared.BMP"],
        "house.rsm": ["shared.bmp", "roof\\Tile.bmp"],
    }
    placed = [oak, "house.rsm", oak]
    if case == "traversal":
        models["..\\..\\evil.rsm"] = ["bark.bmp"]
        placed = ["house.rsm", "..\\..\\evil.rsm"]
    ground_textures = ["grass.bmp", "shared.bmp"]
    world = {
        "gndFile": "testmap.gnd", "gatFile": "testmap.gat",
        "objects": [{"type": 1, "file": m} for m in placed] + [{"type": 3, "file": "Fountain.wav"}],
    }

    entries, files, log = [], [], []

    def content(path):
        text = ("contents of %s" % path).encode("latin-1")
        if case == "large" and path == "grass.bmp":
            return (text + bytes(range(256))) * (2500000 // (len(text) + 256))
        return text

    def add(archive_name, data, mode):
        entries.append({"name": archive_name, "hex": data.hex(), "mode": mode})

    def model_bytes(name):
        spec = {"textures": models[name]}
        if case == "badmodel" and name == "house.rsm":
            spec["magic"] = "GRSX"
        return mapfixtures.build("rsm", spec, False)[0]

    rsw, _ = mapfixtures.build("rsw", world, False)
    add("data\\testmap.rsw", rsw, "header")
    log.append("Loading RSW 'data/testmap.rsw'")
    files.append(["data/testmap.rsw", rsw.hex()])

    texture_data = {}
    modes = ["plain", "header", "mixed"]
    for i, name in enumerate(models):
        add("data\\model\\" + name, model_bytes(name), modes[i % 3])
        for t in models[name]:
            texture_data.setdefault(t.lower(), content(t.lower()))
    for i, t in enumerate(sorted(texture_data)):
        if case == "missingtexture" and t == "shared.bmp":
            continue
        add("data\\texture\\" + t.upper() if i % 2 else "data\\texture\\" + t, texture_data[t], modes[i % 3])
    for t in ground_textures:
        texture_data.setdefault(t, content(t))
    if case != "missingtexture":
        add("data\\texture\\grass.bmp", texture_data["grass.bmp"], "mixed")
    wav = b"RIFF" + bytes(range(40))
    add("data\\wav\\fountain.wav", wav, "plain")
    gnd, _ = mapfixtures.build("gnd", {"textures": ground_textures}, False)
    add("data\\testmap.gnd", gnd, "mixed")
    gat, _ = mapfixtures.build("gat", {}, False)
    add("data\\testmap.gat", gat, "both")
    # A directory record and an unrelated file the tool must not copy.
    entries.append({"name": "data\\texture", "directory": True})
    add("data\\unrelated.txt", b"not part of the map", "plain")

    def out_path(path):
        return path.replace("\\", "/")

    failed = None
    for name in placed:
        path = "data/model/" + name
        log.append("Loading RSM '%s'" % path)
        if ".." in out_path(path).split("/"):
            failed = ("fatal", "writeFile: refusing path '%s' outside the output directory\n" % path)
            break
        files.append([out_path(path), model_bytes(name).hex()])
        if case == "badmodel" and name == "house.rsm":
            failed = ("exception", "invalid RSM Header")
            break
        for t in models[name]:
            tpath = "data/texture/" + t
            log.append("Loading Texture '%s'" % tpath)
            if case == "missingtexture" and t.lower() == "shared.bmp":
                failed = ("fatal", "cannot open texture '%s' as required by model '%s'." % (tpath, path))
                break
            files.append([out_path(tpath), texture_data[t.lower()].hex()])
        if failed:
            break
    if not failed:
        log.append("Loading Sound 'data/wav/Fountain.wav'")
        files.append(["data/wav/Fountain.wav", wav.hex()])
        log.append("Loading GND 'data/testmap.gnd'")
        files.append(["data/testmap.gnd", gnd.hex()])
        for t in ground_textures:
            log.append("Loading Texture 'data/texture/%s'" % t)
            files.append(["data/texture/" + t, texture_data[t].hex()])
        log.append("Loading  GAT 'data/testmap.gat'")
        files.append(["data/testmap.gat", gat.hex()])
        log.append("Successfully Extracted Map 'testmap' with all dependencies!")
    return qvf.make({"entries": entries, "seed": 3}), {"files": files, "log": log, "failure": failed}


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    archive, expected = build(argv[2] if len(argv) == 3 else "good")
    with open(os.path.join(argv[1], "data.qvf"), "wb") as f:
        f.write(archive)
    with open(os.path.join(argv[1], "expected.json"), "w") as f:
        json.dump(expected, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
