#!/usr/bin/env python3
"""An entry that extraction refuses leaves the file at its place exactly as it was.
Archives written by Python's zipfile, each with one entry ("victim.bin", 300,000 bytes, so that
its data is written in several pieces before the damage shows) damaged in one way, stored and
deflated: its directory record and local header give different names, its CRC-32 is wrong, or
the size it declares is smaller or larger than its data. For every one, reader.Extract onto an
existing file and reader.ExtractAll into a folder where that file stands give false and leave
the file byte for byte, with its mode and inode, and no temporary file anywhere; Python's
zipfile refuses the same entries (except the one that declares more than it holds, which
zipfile reads short without complaint). The good entry beside it replaces an existing file, which
keeps its permission bits, and a new file gets 0666 less the umask. A write that fails part way
(the file size limit) leaves the old file too. A link at Extract's destination has the file it
leads to written and stays a link, also when it leads nowhere yet.
Usage: archive_refused_entries.py TARVIKVM"""
import io
import os
import random
import resource
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

vm = sys.argv[1]
failures = []

PAYLOAD = random.Random(81).randbytes(300_000)
GOOD = b"the good entry's new bytes\n"
UMASK = 0o027
OLD_MODE = 0o604


def archive(method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr("good.txt", GOOD)
        z.writestr("victim.bin", PAYLOAD)
    return bytearray(buf.getvalue())


def header_offsets(data, name):
    """The offsets of the local header and the directory record of the entry of this name."""
    nb = name.encode()
    found = {}
    for magic, key, name_len_at, name_at in ((b"PK\x03\x04", "local", 26, 30), (b"PK\x01\x02", "central", 28, 46)):
        i = 0
        while (j := data.find(magic, i)) >= 0:
            n = struct.unpack_from("<H", data, j + name_len_at)[0]
            if data[j + name_at:j + name_at + n] == nb:
                found[key] = j
            i = j + 4
    return found["local"], found["central"]


def set_both(data, local_at, central_at, fmt, value):
    """Sets a field in the victim's local header and directory record alike."""
    local, central = header_offsets(data, "victim.bin")
    struct.pack_into(fmt, data, local + local_at, value)
    struct.pack_into(fmt, data, central + central_at, value)


def names_differ(data):
    local, _ = header_offsets(data, "victim.bin")
    data[local + 30 + 2] = ord("x")  # "victim.bin" -> "vixtim.bin" in the local header alone


DAMAGE = {
    "names": names_differ,
    "crc": lambda d: set_both(d, 14, 16, "<I", zlib.crc32(PAYLOAD) ^ 0x5A5A),
    "smaller": lambda d: set_both(d, 22, 24, "<I", len(PAYLOAD) - 1000),
    "larger": lambda d: set_both(d, 22, 24, "<I", len(PAYLOAD) + 1000),
}
# zipfile reads an entry that declares more than its data holds, short and without an error;
# this system refuses it (an entry is never written other than its size).
ZIPFILE_READS = {"larger"}

PROGRAM = r'''
fn Main() {
    let a = Os.Args();
    let w = a[0];
    for (let i = 1; i < len(a); i = i + 1) {
        let label = a[i];
        let r = Archive.OpenFile(w + "/" + label + ".zip");
        if (r == nil) {
            Console.WriteLine(label, " open nil");
            continue;
        }
        Console.WriteLine(label, " extract ", r.Extract("victim.bin", w + "/" + label + "-one/victim.bin"));
        Console.WriteLine(label, " extract good ", r.Extract("good.txt", w + "/" + label + "-one/good.txt"));
        Console.WriteLine(label, " extract all ", r.ExtractAll(w + "/" + label + "-all"));
        Console.WriteLine(label, " extract through link ", r.Extract("victim.bin", w + "/" + label + "-one/link"));
    }
    return 0;
}
'''


def snapshot(path):
    st = os.lstat(path)
    with open(path, "rb") as f:
        return (f.read(), stat.S_IMODE(st.st_mode), st.st_ino)


def place_old_file(path, content, mode=OLD_MODE):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


def temporaries(top):
    return [os.path.join(d, f) for d, ds, fs in os.walk(top) for f in fs + ds if f.startswith(".tarvik-extract")]


def run(args, fsize=64 << 20):
    def limits():
        os.umask(UMASK)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    p = subprocess.run([vm, "-u", *args], capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL,
                       preexec_fn=limits)
    if p.returncode != 0:
        failures.append(f"status {p.returncode}: {p.stdout!r} {p.stderr!r}")
    return p.stdout.splitlines()


with tempfile.TemporaryDirectory() as work:
    program = os.path.join(work, "extract.tvs")
    with open(program, "w") as f:
        f.write(PROGRAM)

    labels = []
    before = {}
    for method, method_name in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflated")):
        for damage, mutate in DAMAGE.items():
            label = f"{damage}-{method_name}"
            labels.append(label)
            data = archive(method)
            mutate(data)
            with open(os.path.join(work, label + ".zip"), "wb") as f:
                f.write(data)
            # Python's zipfile on the same bytes: the good entry reads, the damaged one not.
            with zipfile.ZipFile(io.BytesIO(bytes(data))) as z:
                if z.read("good.txt") != GOOD:
                    failures.append(f"{label}: zipfile read good.txt differently")
                try:
                    z.read("victim.bin")
                    refused = False
                except zipfile.BadZipFile:
                    refused = True
                if refused == (damage in ZIPFILE_READS):
                    failures.append(f"{label}: zipfile {'refused' if refused else 'read'} the damaged entry")
            # The files that stand at the entries' places, with known bytes and an odd mode.
            one = os.path.join(work, label + "-one")
            every = os.path.join(work, label + "-all")
            place_old_file(os.path.join(one, "victim.bin"), b"precious, must survive Extract " + label.encode())
            place_old_file(os.path.join(one, "good.txt"), b"old good bytes", 0o640)
            place_old_file(os.path.join(one, "linked.bin"), b"precious behind a link " + label.encode())
            os.symlink("linked.bin", os.path.join(one, "link"))
            place_old_file(os.path.join(every, "victim.bin"), b"precious, must survive ExtractAll " + label.encode())
            place_old_file(os.path.join(every, "good.txt"), b"old good bytes", 0o640)
            before[label] = {p: snapshot(p) for p in (os.path.join(one, "victim.bin"), os.path.join(one, "linked.bin"),
                                                      os.path.join(every, "victim.bin"))}

    lines = run([program, work, *labels])
    for label in labels:
        expected = [f"{label} extract false", f"{label} extract good true", f"{label} extract all 1",
                    f"{label} extract through link false"]
        got = [line for line in lines if line.startswith(label + " ")]
        if got != expected:
            failures.append(f"{label}: printed {got}, expected {expected}")
        for path, old in before[label].items():
            now = snapshot(path)
            if now != old:
                failures.append(f"{label}: {os.path.relpath(path, work)} changed: {len(now[0])} bytes, mode "
                                f"{oct(now[1])}, inode {now[2]}; was {len(old[0])} bytes, {oct(old[1])}, {old[2]}")
        one = os.path.join(work, label + "-one")
        every = os.path.join(work, label + "-all")
        if not os.path.islink(os.path.join(one, "link")):
            failures.append(f"{label}: the link at Extract's destination was replaced")
        for folder in (one, every):
            good = os.path.join(folder, "good.txt")
            if snapshot(good)[:2] != (GOOD, 0o640):
                failures.append(f"{label}: {os.path.relpath(good, work)} is {snapshot(good)[:2]} after extraction")
        if sorted(os.listdir(every)) != ["good.txt", "victim.bin"]:
            failures.append(f"{label}: ExtractAll left {sorted(os.listdir(every))}")
        if sorted(os.listdir(one)) != ["good.txt", "link", "linked.bin", "victim.bin"]:
            failures.append(f"{label}: Extract left {sorted(os.listdir(one))}")
    left = temporaries(work)
    if left:
        failures.append(f"temporary files left: {left}")

    # A sound archive: entries replace existing files (keeping their modes) and make new ones
    # (0666 less the umask), through a link too; a link that leads nowhere gets its file made.
    sound = os.path.join(work, "sound.zip")
    with open(sound, "wb") as f:
        f.write(bytes(archive(zipfile.ZIP_DEFLATED)))
    one = os.path.join(work, "sound-one")
    every = os.path.join(work, "sound-all")
    place_old_file(os.path.join(one, "victim.bin"), b"old bytes")
    place_old_file(os.path.join(one, "linked.bin"), b"old bytes behind a link", 0o600)
    os.symlink("linked.bin", os.path.join(one, "link"))
    os.symlink("made-through-link.bin", os.path.join(one, "dangling"))
    place_old_file(os.path.join(every, "victim.bin"), b"old bytes", 0o755)
    lines = run([program, work, "sound"])
    if lines != ["sound extract true", "sound extract good true", "sound extract all 2", "sound extract through link true"]:
        failures.append(f"sound archive: {lines}")
    checks = [
        (os.path.join(one, "victim.bin"), PAYLOAD, OLD_MODE),
        (os.path.join(one, "good.txt"), GOOD, 0o666 & ~UMASK),
        (os.path.join(one, "linked.bin"), PAYLOAD, 0o600),
        (os.path.join(every, "victim.bin"), PAYLOAD, 0o755),
        (os.path.join(every, "good.txt"), GOOD, 0o666 & ~UMASK),
    ]
    for path, content, mode in checks:
        if snapshot(path)[:2] != (content, mode):
            got = snapshot(path)
            failures.append(f"sound: {os.path.relpath(path, work)} holds {len(got[0])} bytes, mode {oct(got[1])}; "
                            f"expected {len(content)} bytes, mode {oct(mode)}")
    if not os.path.islink(os.path.join(one, "link")):
        failures.append("sound: the link at Extract's destination was replaced")

    # Extract onto a link that leads nowhere makes the file where it leads; a write that fails
    # part way (the file size limit, below the entry's size) leaves the old file and no
    # temporary file.
    dangling_program = os.path.join(work, "dangling.tvs")
    with open(dangling_program, "w") as f:
        f.write('fn Main() {\n let a = Os.Args();\n let r = Archive.OpenFile(a[0]);\n'
                ' Console.WriteLine(r.Extract("good.txt", a[1]));\n'
                ' Console.WriteLine(r.Extract("victim.bin", a[2]));\n'
                ' Console.WriteLine(r.ExtractAll(a[3]));\n return 0;\n}\n')
    limited = os.path.join(work, "limited")
    place_old_file(os.path.join(limited, "victim.bin"), b"precious, the disk is full")
    kept = snapshot(os.path.join(limited, "victim.bin"))
    lines = run([dangling_program, sound, os.path.join(one, "dangling"), os.path.join(limited, "victim.bin"), limited],
                fsize=100_000)
    if lines != ["true", "false", "1"]:
        failures.append(f"dangling link and size limit: {lines}")
    if not os.path.islink(os.path.join(one, "dangling")):
        failures.append("the link that led nowhere was replaced")
    made = os.path.join(one, "made-through-link.bin")
    if not os.path.isfile(made) or snapshot(made)[:2] != (GOOD, 0o666 & ~UMASK):
        failures.append("Extract through a link that led nowhere did not make its file")
    if snapshot(os.path.join(limited, "victim.bin")) != kept:
        failures.append("a failed write changed the file it was to replace")
    if sorted(os.listdir(limited)) != ["good.txt", "victim.bin"]:
        failures.append(f"after the failed writes: {sorted(os.listdir(limited))}")
    left = temporaries(work)
    if left:
        failures.append(f"temporary files left: {left}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("refused archive entries leave the files at their places")
