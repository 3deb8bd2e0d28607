#!/usr/bin/env python3
"""Archive against Python's zipfile and unzip: an archive built by a script passes
`unzip -t` and holds the right bytes; extract-all over a zipfile-made archive with unsafe
names, a link entry, and a link planted inside the target writes only the safe entries and
nothing outside the target; extract-entry makes missing parent folders.
Usage: archive_interop.py TARVIKVM"""
import io
import os
import subprocess
import sys
import tempfile
import zipfile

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

if failures:
    sys.exit("\n".join(failures))
print("archive interop ok")
