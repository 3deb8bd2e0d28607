#!/usr/bin/env python3
"""Archive against Python's zipfile and unzip: an archive built by a script passes
`unzip -t` and holds the right bytes; extract-all over a zipfile-made archive with unsafe
names, a link entry, and a link planted inside the target writes only the safe entries and
nothing outside the target; extract-entry makes missing parent folders. Archives that other
tools write (zipfile: stored, deflated, empty entries, folders, ZIP64 records, data
descriptors, a comment; zip: plain, streamed through a pipe, ZIP64, with a program in front)
open and read as zipfile reads them, while one whose entries share bytes (the overlapping-
entries bomb) does not open, as unzip refuses it; README.txt and readme.txt extract each with
its own bytes, as unzip extracts them.
Usage: archive_interop.py TARVIKVM"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

vm = sys.argv[1]
failures = []

def run(source, *opts):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        out = subprocess.run([vm, *opts, path], capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            sys.exit(f"tarvikvm failed ({out.returncode}): {out.stdout} {out.stderr}")
        return out.stdout.split()

with tempfile.TemporaryDirectory() as work:
    # 1. A script-built archive checked by unzip -t and zipfile.
    lines = run('fn Main() {\n let w = Archive.Create();\n w.Add("a.txt", "alpha text alpha text");\n'
                ' let b = Buffer.Create(1000, 1);\n Buffer.Fill(b, 65);\n w.Add("d/b.bin", b);\n w.Add("s", "xy");\n'
                ' Console.WriteLine(Util.BinToHex(w.Build()));\n return 0;\n}\n')
    built = os.path.join(work, "built.zip")
    with open(built, "wb") as f:
        f.write(bytes.fromhex(lines[0]))
    t = subprocess.run(["unzip", "-t", built], capture_output=True, text=True)
    if t.returncode != 0:
        failures.append("unzip -t refused the archive: " + t.stdout + t.stderr)
    with zipfile.ZipFile(built) as z:
        if z.namelist() != ["a.txt", "d/b.bin", "s"]:
            failures.append(f"names {z.namelist()}")
        if z.read("a.txt") != b"alpha text alpha text" or z.read("d/b.bin") != b"A" * 1000 or z.read("s") != b"xy":
            failures.append("entry bytes differ")

    # 2. Extract-all over unsafe names, a link entry and a planted link.
    outside = os.path.join(work, "outside")
    target = os.path.join(work, "target")
    os.makedirs(outside)
    os.makedirs(target)
    os.symlink(outside, os.path.join(target, "planted"))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ["../evil", "/abs", "C:x", "a/../b", "a\\..\\c", "..", "a/b..c", "a/b.txt", "planted/inside"]:
            z.writestr(name, ("data of " + name) * 3)
        link = zipfile.ZipInfo("lnk")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, outside)
        z.writestr("lnk/through", "must not land outside")
        z.writestr("dir/", "")
    src = ('fn Main() {\n let r = Archive.Open(Util.HexToBin("%s"));\n'
           ' Console.WriteLine(r.ExtractAll("%s"));\n'
           ' Console.WriteLine(r.Extract("a/b.txt", "%s/new/deeper/copy.txt"));\n'
           ' Console.WriteLine(r.Extract("missing", "%s/m.txt"));\n return 0;\n}\n') % (buf.getvalue().hex(), target, work, work)
    lines = run(src, "--unsafe")
    written = sorted(os.path.relpath(os.path.join(d, f), target) for d, _, fs in os.walk(target) for f in fs)
    if lines[0] != "3" or written != ["a/b..c", "a/b.txt", "lnk/through"]:
        failures.append(f"extract-all wrote {written}, count {lines[0]}")
    if os.listdir(outside) or os.path.exists(os.path.join(work, "evil")) or os.path.exists("/abs"):
        failures.append(f"written outside the target: {os.listdir(outside)}")
    with open(os.path.join(target, "a/b.txt")) as f:
        if f.read() != "data of a/b.txt" * 3:
            failures.append("a/b.txt content")
    if lines[1:] != ["true", "false"] or not os.path.isfile(os.path.join(work, "new/deeper/copy.txt")):
        failures.append(f"extract entry: {lines[1:]}")
    if os.path.islink(os.path.join(target, "lnk")):
        failures.append("a link entry became a link")

    # 3. Save to a file and reopen with OpenFile.
    saved = os.path.join(work, "saved.zip")
    lines = run('fn Main() {\n let w = Archive.Create();\n w.Add("x.txt", "saved text");\n'
                ' Console.WriteLine(w.Save("%s"));\n let r = Archive.OpenFile("%s");\n'
                ' Console.WriteLine(Buffer.ToString(r.Read("x.txt")) == "saved text");\n return 0;\n}\n' % (saved, saved), "--unsafe")
    if lines != ["true", "true"] or zipfile.ZipFile(saved).read("x.txt") != b"saved text":
        failures.append(f"save/open file: {lines}")


    # 4. Archives written by other tools open, list, read and extract as zipfile sees them.
    def same_as_zipfile(label, path):
        listing = []
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                data = b"" if info.is_dir() else z.read(info)
                listing.append(f"{info.filename}|{info.file_size}|{str(info.is_dir()).lower()}|{data.hex() or '-'}")
        out = os.path.join(work, "x_" + label)
        src = ('fn Main() {\n let r = Archive.OpenFile("%s");\n if (r == nil) { Console.WriteLine("nil"); return 0; }\n'
               ' let l = r.List();\n for (let i = 0; i < len(l); i = i + 1) {\n  let e = l[i];\n  let hex = "-";\n'
               '  if (!e.IsDir && e.Size > 0) { hex = Util.BinToHex(r.Read(e.Name)); }\n'
               '  Console.WriteLine(e.Name, "|", e.Size, "|", e.IsDir, "|", hex);\n }\n'
               ' Console.WriteLine(r.ExtractAll("%s"));\n return 0;\n}\n') % (path, out)
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "t.tvs")
            with open(script, "w") as f:
                f.write(src)
            lines = subprocess.run([vm, "--unsafe", script], capture_output=True, text=True, timeout=600).stdout.splitlines()
        files = sum(1 for e in listing if e.split("|")[2] == "false")
        if lines != listing + [str(files)]:
            failures.append(f"{label}: tarvikvm gave {lines}, zipfile {listing} and {files} files")
        for e in listing:
            name, _, is_dir, hexdata = e.split("|")
            if is_dir == "false":
                with open(os.path.join(out, name), "rb") as f:
                    if f.read().hex() != (hexdata if hexdata != "-" else ""):
                        failures.append(f"{label}: extracted {name} differs")

    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "sub", "deeper"))
    for rel, data in [("a.txt", b"alpha " * 50), ("empty", b""), ("sub/b.bin", bytes(range(256)) * 8), ("sub/deeper/c", b"c")]:
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(data)

    def python_archive(label, seekable=True, zip64=False, comment=b""):
        class Unseekable(io.RawIOBase):
            def __init__(self):
                self.buf = io.BytesIO()
            def writable(self):
                return True
            def write(self, b):
                return self.buf.write(b)
        target = io.BytesIO() if seekable else Unseekable()
        with zipfile.ZipFile(target, "w") as z:
            z.comment = comment
            z.writestr(zipfile.ZipInfo("dir/"), b"")
            z.writestr("stored.txt", b"stored text", zipfile.ZIP_STORED)
            z.writestr("deflated.txt", b"deflated text " * 40, zipfile.ZIP_DEFLATED)
            z.writestr("empty-stored", b"", zipfile.ZIP_STORED)
            z.writestr("empty-deflated", b"", zipfile.ZIP_DEFLATED)
            with z.open(zipfile.ZipInfo("dir/big.bin"), "w", force_zip64=zip64) as f:
                f.write(bytes(70000))
        path = os.path.join(work, label + ".zip")
        with open(path, "wb") as f:
            f.write(target.getvalue() if seekable else target.buf.getvalue())
        return path

    made = {
        "zipfile": python_archive("zipfile"),
        "zipfile_descriptors": python_archive("zipfile_descriptors", seekable=False),
        "zipfile_zip64": python_archive("zipfile_zip64", zip64=True, comment=b"an archive comment"),
    }
    if shutil.which("zip"):
        for label, opts in [("zip", []), ("zip_zip64", ["-fz"])]:
            path = os.path.join(work, label + ".zip")
            subprocess.run(["zip", "-q", "-r", *opts, path, "."], cwd=tree, check=True)
            made[label] = path
        streamed = subprocess.run(["zip", "-q", "-r", "-", "."], cwd=tree, check=True, capture_output=True).stdout
        made["zip_streamed"] = os.path.join(work, "zip_streamed.zip")
        with open(made["zip_streamed"], "wb") as f:
            f.write(streamed)
        sfx = os.path.join(work, "zip_sfx.zip")
        with open(sfx, "wb") as f:
            f.write(b"#!/bin/sh\necho a program in front of the archive\nexit 0\n" + open(made["zip"], "rb").read())
        subprocess.run(["zip", "-q", "-A", sfx], check=True)
        made["zip_sfx"] = sfx
    built = os.path.join(work, "tarvik.zip")
    lines = run('fn Main() {\n let w = Archive.Create();\n w.Add("d/", "");\n w.Add("e", "");\n w.Add("s", "xyz");\n'
                ' w.Add("t.txt", String.Repeat("text ", 100));\n Console.WriteLine(Util.BinToHex(w.Build()));\n return 0;\n}\n')
    with open(built, "wb") as f:
        f.write(bytes.fromhex(lines[0]))
    made["tarvik"] = built
    for label, path in made.items():
        same_as_zipfile(label, path)

    # 5. Entries that share bytes: 2,000 directory entries over one member of 1 MB.
    member = bytes(1_000_000)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    comp = c.compress(member) + c.flush()
    crc = zlib.crc32(member)
    body = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(comp), len(member), 1, 0) + b"0" + comp
    cd = b"".join(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(comp), len(member),
                              len(str(i)), 0, 0, 0, 0, 0, 0) + str(i).encode() for i in range(2000))
    bomb = os.path.join(work, "bomb.zip")
    with open(bomb, "wb") as f:
        f.write(body + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2000, 2000, len(cd), len(body), 0))
    t = subprocess.run(["unzip", "-t", bomb], capture_output=True, text=True)
    if t.returncode == 0:
        failures.append("unzip took the overlapping entries")
    lines = run('fn Main() {\n Console.WriteLine(Archive.OpenFile("%s"));\n return 0;\n}\n' % bomb, "--unsafe")
    if lines != ["nil"]:
        failures.append(f"the overlapping entries opened: {lines}")

    # 6. README.txt and readme.txt: each read and extracted with its own bytes, as unzip does.
    pair = os.path.join(work, "pair.zip")
    with zipfile.ZipFile(pair, "w") as z:
        z.writestr("README.txt", "the upper-case file")
        z.writestr("readme.txt", "lower")
    ours, theirs = os.path.join(work, "pair_ours"), os.path.join(work, "pair_unzip")
    subprocess.run(["unzip", "-q", "-o", pair, "-d", theirs], check=True)
    lines = run('fn Main() {\n let r = Archive.OpenFile("%s");\n Console.WriteLine(r.ExtractAll("%s"));\n'
                ' Console.WriteLine(Buffer.ToString(r.Read("README.txt")) + "/" + Buffer.ToString(r.Read("readme.txt")));\n'
                ' Console.WriteLine(r.Extract("readme.txt", "%s/lower.txt"));\n return 0;\n}\n' % (pair, ours, ours), "--unsafe")
    if lines != ["2", "the", "upper-case", "file/lower", "true"]:
        failures.append(f"case pair: {lines}")
    for name in ["README.txt", "readme.txt"]:
        if open(os.path.join(ours, name), "rb").read() != open(os.path.join(theirs, name), "rb").read():
            failures.append(f"case pair: {name} differs from unzip's")
    if open(os.path.join(ours, "lower.txt")).read() != "lower":
        failures.append("case pair: extract by name")

if failures:
    sys.exit("\n".join(failures))
print("archive interop ok")
