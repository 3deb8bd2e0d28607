#!/usr/bin/env python3
"""Archives are read from and extracted to regular files only, and an entry reads only when
its directory record and local header give one name.
- Archive.OpenFile and writer.AddFile of a FIFO (whose open waits for a writer that never
  comes), a socket, a folder and a device that never ends (/dev/zero), also behind symbolic
  links, give nil at once (AddFile queues nothing); reader.Extract onto a FIFO, a link to one
  or a link to a device gives false and leaves it as it was; ExtractAll into a folder where a
  FIFO and a link to a device stand at entries' names, or a FIFO at an entry's folder, writes
  the other entries and counts them alone. Without the checks a call would wait forever or read 2 GiB; the run has a time limit
  and a file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) that turn either into a failure here.
- An archive written by Python's zipfile with one byte of an entry's local name changed: every
  entry that zipfile reads, the script reads with the same bytes, and the entry zipfile refuses
  ("File name in directory ... and header ... differ") reads as nil, is not extracted, and is
  not counted by ExtractAll.
Usage: archive_special_files.py TARVIKVM"""
import io
import os
import subprocess
import sys
import tempfile
import zipfile
import zlib

from fs_helpers import limits, make_special_files

vm = sys.argv[1]
failures = []

PROGRAM = r'''
fn show(label, v) {
    Console.WriteLine(label, ": ", v);
}

fn names(r) {
    if (r == nil) {
        return "nil";
    }
    let out = [];
    let entries = r.List();
    for (let i = 0; i < len(entries); i = i + 1) {
        Array.Append(out, entries[i].Name);
    }
    return out;
}

fn Main() {
    let d = Os.Args()[0];
    let t = d + "/tree";
    show("OpenFile regular", names(Archive.OpenFile(t + "/a.zip")));
    show("OpenFile fifo", Archive.OpenFile(t + "/fifo"));
    show("OpenFile link to fifo", Archive.OpenFile(t + "/link-to-fifo"));
    show("OpenFile socket", Archive.OpenFile(t + "/socket"));
    show("OpenFile folder", Archive.OpenFile(t));
    show("OpenFile device", Archive.OpenFile("/dev/zero"));
    show("OpenFile link to device", Archive.OpenFile(t + "/link-to-zero"));
    let w = Archive.Create();
    w.AddFile("fifo", t + "/fifo");
    w.AddFile("zero", t + "/link-to-zero");
    w.AddFile("regular", t + "/a.zip");
    show("AddFile queued", names(Archive.Open(w.Build())));

    let r = Archive.OpenFile(t + "/a.zip");
    show("Extract onto fifo", r.Extract("a.txt", t + "/fifo"));
    show("Extract onto link to fifo", r.Extract("a.txt", t + "/link-to-fifo"));
    show("Extract onto link to device", r.Extract("a.txt", d + "/null-link"));
    show("Extract regular", r.Extract("a.txt", d + "/a.txt"));
    show("extracted", File.ReadText(d + "/a.txt"));
    show("ExtractAll", r.ExtractAll(d + "/out"));
    show("extracted c", File.ReadText(d + "/out/sub/c.txt"));
    show("ExtractAll with a FIFO for a folder", r.ExtractAll(d + "/out2"));
    show("Extract below a FIFO", r.Extract("a.txt", d + "/out2/sub/a.txt"));

    let m = Archive.OpenFile(d + "/mismatch.zip");
    let entries = m.List();
    for (let i = 0; i < len(entries); i = i + 1) {
        let bytes = m.Read(entries[i].Name);
        let crc = -1;
        if (bytes != nil) {
            crc = Hash.Crc32(bytes);
        }
        Console.WriteLine("entry\t", entries[i].Name, "\t", crc, "\t", m.Extract(entries[i].Name, d + "/m/" + i));
    }
    show("mismatch ExtractAll", m.ExtractAll(d + "/m-all"));
    return 0;
}
'''

EXPECTED = [
    "OpenFile regular: [a.txt, b.txt, sub/c.txt]",
    "OpenFile fifo: nil",
    "OpenFile link to fifo: nil",
    "OpenFile socket: nil",
    "OpenFile folder: nil",
    "OpenFile device: nil",
    "OpenFile link to device: nil",
    "AddFile queued: [regular]",
    "Extract onto fifo: false",
    "Extract onto link to fifo: false",
    "Extract onto link to device: false",
    "Extract regular: true",
    "extracted: alpha",
    "ExtractAll: 1",
    "extracted c: sea",
    "ExtractAll with a FIFO for a folder: 2",
    "Extract below a FIFO: false",
]


def archive(entries, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


with tempfile.TemporaryDirectory() as d:
    tree = os.path.join(d, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "a.zip"), "wb") as f:
        f.write(archive([("a.txt", "alpha"), ("b.txt", "bee"), ("sub/c.txt", "sea")], zipfile.ZIP_DEFLATED))
    listener = make_special_files(tree, d)
    # ExtractAll's target: a FIFO at a.txt, a link to a device at b.txt.
    os.makedirs(os.path.join(d, "out"))
    os.mkfifo(os.path.join(d, "out", "a.txt"))
    os.symlink("/dev/zero", os.path.join(d, "out", "b.txt"))
    # A second target where a FIFO stands at the folder sub/c.txt goes into.
    os.makedirs(os.path.join(d, "out2"))
    os.mkfifo(os.path.join(d, "out2", "sub"))

    # One byte of the local name of "second.bin" changed ("second.bin" -> "secand.bin").
    entries = [("first.txt", b"the first entry " * 20), ("second.bin", bytes(range(256)) * 8),
               ("third.txt", b"third"), ("fourth/", b"")]
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        data = bytearray(archive(entries, method))
        at = data.find(b"second.bin")
        data[at + 3] = ord("a")
        mismatch = bytes(data)
        with open(os.path.join(d, "mismatch.zip"), "wb") as f:
            f.write(mismatch)
        want = {}
        readable = 0
        with zipfile.ZipFile(io.BytesIO(mismatch)) as z:
            for info in z.infolist():
                try:
                    want[info.filename] = zlib.crc32(z.read(info.filename))
                    readable += not info.is_dir()
                except zipfile.BadZipFile:
                    want[info.filename] = -1
        if want.get("second.bin") != -1:
            failures.append(f"zipfile read the changed entry: {want}")

        program = os.path.join(d, "archive.tvs")
        with open(program, "w") as f:
            f.write(PROGRAM)
        try:
            p = subprocess.run([vm, "-u", program, d], capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL, preexec_fn=limits)
        except subprocess.TimeoutExpired:
            failures.append("a call blocked: still running after 120 s")
            break
        lines = p.stdout.splitlines()
        if p.returncode != 0:
            failures.append(f"status {p.returncode}, stderr {p.stderr!r}")
        for line in EXPECTED:
            if line not in lines:
                failures.append(f"expected {line!r}")
        got = {}
        for line in lines:
            if line.startswith("entry\t"):
                _, name, crc, extracted = line.split("\t")
                got[name] = int(crc)
                if (extracted == "true") != (int(crc) != -1):
                    failures.append(f"{name}: Extract gave {extracted}")
        if got != want:
            failures.append(f"method {method}: read {got}, zipfile {want}")
        if f"mismatch ExtractAll: {readable}" not in lines:
            failures.append(f"method {method}: ExtractAll should count {readable}")
        if os.path.exists(os.path.join(d, "m-all", "second.bin")) and os.path.getsize(os.path.join(d, "m-all", "second.bin")):
            failures.append("ExtractAll wrote the changed entry's bytes")
        if not (os.path.exists(os.path.join(tree, "fifo")) and os.path.exists(os.path.join(d, "out", "a.txt"))):
            failures.append("a FIFO was removed")
        elif not (os.path.stat.S_ISFIFO(os.lstat(os.path.join(tree, "fifo")).st_mode) and
                  os.path.stat.S_ISFIFO(os.lstat(os.path.join(d, "out", "a.txt")).st_mode)):
            failures.append("a FIFO was replaced")
        if not os.path.islink(os.path.join(d, "out", "b.txt")):
            failures.append("the link at out/b.txt was replaced")
        if failures:
            failures.append(f"output: {p.stdout!r}")
            break
    listener.close()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("archive special files and name checks passed")
