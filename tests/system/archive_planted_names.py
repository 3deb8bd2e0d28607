#!/usr/bin/env python3
"""Extraction beside names planted in its folders, and what docs/modules/Archive.md says an
extraction leaves behind.
- Names planted beforehand do not stop an extraction: in each folder it writes to, files and
  links (to a file outside, which must stay as it is) under every name a counter seeded with
  the process id and the clock would give in its first 600 steps, for each second around the
  run (a hundred tries for each entry written), and a thousand more `.tarvik-extract-` names. Extract (a new file and a replaced one)
  and ExtractAll (a file in a sub-folder among them) still write every entry, through no
  link, and leave no name of their own behind.
- A program killed mid-extraction leaves one file beside the target named `.tarvik-extract-`
  and 16 hex digits, readable by its owner alone while it replaces a file, which
  `Directory.ListFiles(folder, ".tarvik-extract-*")` finds.
- As root: in a sticky folder (mode 1777) a user cannot replace a file another user owns, even
  one that user may write: Extract gives false and leaves it as it was; the user's own file
  there is replaced.
Usage: archive_planted_names.py TARVIKVM"""
import os
import re
import secrets
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

vm = sys.argv[1]
failures = []
LEFTOVER = re.compile(r"\.tarvik-extract-[0-9a-f]{16}")
STEP = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1

# Waits for a line on standard input (the names are planted meanwhile), then extracts.
EXTRACTOR = r'''
fn Main() {
    let d = Os.Args()[0];
    let r = Archive.OpenFile(d + "/a.zip");
    Console.ReadLine();
    Console.WriteLine("new ", r.Extract("one.txt", d + "/one/new.txt"));
    Console.WriteLine("replaced ", r.Extract("one.txt", d + "/one/old.txt"));
    Console.WriteLine("all ", r.ExtractAll(d + "/all"));
    return 0;
}
'''

# Extracts one large entry over and over until it is killed.
REPEATER = r'''
fn Main() {
    let d = Os.Args()[0];
    let r = Archive.OpenFile(d + "/big.zip");
    iter (round from 1 to 1000) {
        r.Extract("big.bin", d + "/big/big.bin");
    }
    return 0;
}
'''

LISTER = r'''
fn Main() {
    Console.WriteLine(Directory.ListFiles(Os.Args()[0], ".tarvik-extract-*"));
    return 0;
}
'''

# Replaces a file another user owns and one of its own, in a sticky folder.
STICKY = r'''
fn Main() {
    let d = Os.Args()[0];
    let r = Archive.OpenFile(d + "/a.zip");
    Console.WriteLine(r.Extract("one.txt", d + "/sticky/theirs.txt"), " ", r.Extract("one.txt", d + "/sticky/mine.txt"));
    return 0;
}
'''


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def names_of_a_counter(pid, seconds):
    """The names a counter seeded with pid << 32 ^ time, stepped by a fixed odd number, gives
    in 600 steps, for each second of `seconds`."""
    names = set()
    for t in seconds:
        serial = ((pid << 32) ^ t) & MASK
        for k in range(600):
            names.add(".tarvik-extract-%016x" % ((serial + k * STEP) & MASK))
    return names


def plant(folder, names, victim):
    """Half of the names as empty files, half as links to the victim."""
    for i, name in enumerate(sorted(names)):
        path = os.path.join(folder, name)
        if i % 2 == 0:
            open(path, "w").close()
        else:
            os.symlink(victim, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def planted_names(d):
    base = os.path.join(d, "base")
    os.makedirs(base)
    for folder in ("one", "all", "all/sub"):
        os.makedirs(os.path.join(base, folder))
    with zipfile.ZipFile(os.path.join(base, "a.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("one.txt", "the first entry\n")
        z.writestr("top.txt", "at the top\n")
        z.writestr("sub/deep.txt", "in the sub-folder\n")
    write(os.path.join(base, "one", "old.txt"), "old text\n")
    victim = os.path.join(d, "victim.txt")
    write(victim, "never written through a link\n")
    script = os.path.join(d, "extract.tvs")
    write(script, EXTRACTOR)

    p = subprocess.Popen([vm, "-u", script, base], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    now = int(time.time())
    names = names_of_a_counter(p.pid, range(now - 2, now + 30))
    names |= {".tarvik-extract-%016x" % secrets.randbits(64) for _ in range(1000)}
    planted = {}
    for folder in ("one", "all", "all/sub"):
        where = os.path.join(base, folder)
        plant(where, names, victim)
        planted[folder] = set(os.listdir(where))
    out, err = p.communicate("go\n", timeout=600)
    if p.returncode != 0 or out != "new true\nreplaced true\nall 3\n":
        failures.append(f"extraction beside planted names: status {p.returncode}, {out!r}, {err[-500:]!r}")
    for path, want in (("one/new.txt", b"the first entry\n"), ("one/old.txt", b"the first entry\n"),
                       ("all/one.txt", b"the first entry\n"), ("all/top.txt", b"at the top\n"),
                       ("all/sub/deep.txt", b"in the sub-folder\n")):
        full = os.path.join(base, path)
        if not os.path.isfile(full) or os.path.islink(full) or read(full) != want:
            failures.append(f"{path}: not the entry's bytes in a file of its own")
    if read(victim) != b"never written through a link\n":
        failures.append("the file the planted links lead to was written")
    written = {"one": {"new.txt", "old.txt"}, "all": {"one.txt", "top.txt"}, "all/sub": {"deep.txt"}}
    for folder, before in planted.items():
        where = os.path.join(base, folder)
        now_there = set(os.listdir(where))
        if now_there != before | written[folder]:
            failures.append(f"{folder}: added {sorted(now_there - before)}, removed {sorted(before - now_there)}")
        for i, name in enumerate(sorted(names)):
            path = os.path.join(where, name)
            if i % 2 == 1 and os.readlink(path) != victim:
                failures.append(f"{folder}/{name}: the planted link changed")
                break
            if i % 2 == 0 and (os.path.islink(path) or os.path.getsize(path) != 0):
                failures.append(f"{folder}/{name}: the planted file changed")
                break


def killed_extraction(d):
    """Kills a program that extracts a large entry over a file while its new file exists."""
    base = os.path.join(d, "kill")
    os.makedirs(os.path.join(base, "big"))
    size = 256 << 20
    with zipfile.ZipFile(os.path.join(base, "big.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("big.bin", "w", force_zip64=False) as f:
            chunk = bytes(1 << 20)
            for _ in range(size >> 20):
                f.write(chunk)
    script = os.path.join(d, "repeat.tvs")
    write(script, REPEATER)
    folder = os.path.join(base, "big")
    for _ in range(20):
        p = subprocess.Popen([vm, "-u", script, base], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        deadline = time.monotonic() + 300
        seen = []
        # The first round makes the file; a leftover of a later round replaces one.
        while time.monotonic() < deadline and p.poll() is None and not seen:
            if os.path.exists(os.path.join(folder, "big.bin")):
                seen = [n for n in os.listdir(folder) if n.startswith(".tarvik-extract-")]
        p.kill()
        _, err = p.communicate()
        if not seen or p.returncode != -signal.SIGKILL:
            failures.append(f"killed extraction: no new file seen while it ran (status {p.returncode}, {err[-300:]!r})")
            return
        left = [n for n in os.listdir(folder) if n != "big.bin"]
        if not left:
            continue  # the rename came before the kill
        if len(left) != 1 or not LEFTOVER.fullmatch(left[0]):
            failures.append(f"killed extraction left {left!r}, expected one name like {LEFTOVER.pattern}")
            return
        st = os.lstat(os.path.join(folder, left[0]))
        if not stat.S_ISREG(st.st_mode) or stat.S_IMODE(st.st_mode) != 0o600 or st.st_size > size:
            failures.append(f"killed extraction: the leftover has mode {oct(st.st_mode)} and {st.st_size} bytes")
        if os.path.getsize(os.path.join(folder, "big.bin")) != size:
            failures.append("killed extraction: the file it replaced is not whole")
        lister = os.path.join(d, "list.tvs")
        write(lister, LISTER)
        r = subprocess.run([vm, lister, folder], capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0 or r.stdout != "[%s]\n" % left[0]:
            failures.append(f"ListFiles of the leftovers: status {r.returncode}, {r.stdout!r}, {r.stderr[-300:]!r}")
        return
    failures.append("killed extraction: every kill came after the rename")


def sticky_folder(d):
    if os.geteuid() != 0:
        print("sticky folder: not root, no other user to own a file; skipped")
        return
    base = os.path.join(d, "s")
    os.makedirs(base)
    os.chmod(base, 0o755)
    with zipfile.ZipFile(os.path.join(base, "a.zip"), "w") as z:
        z.writestr("one.txt", "new text\n")
    os.chmod(os.path.join(base, "a.zip"), 0o644)
    sticky = os.path.join(base, "sticky")
    os.makedirs(sticky)
    os.chmod(sticky, 0o1777)
    theirs = os.path.join(sticky, "theirs.txt")
    write(theirs, "their text\n", 0o666)
    os.chown(theirs, 1234, 1234)
    mine = os.path.join(sticky, "mine.txt")
    write(mine, "my text\n", 0o644)
    os.chown(mine, 65534, 65534)
    script = os.path.join(base, "sticky.tvs")
    write(script, STICKY)

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    r = subprocess.run([vm, "-u", script, base], preexec_fn=as_nobody, capture_output=True, text=True,
                       timeout=300, stdin=subprocess.DEVNULL)
    if r.returncode != 0 or r.stdout != "false true\n":
        failures.append(f"sticky folder: status {r.returncode}, {r.stdout!r} (expected 'false true'), {r.stderr[-300:]!r}")
    if read(theirs) != b"their text\n" or os.stat(theirs).st_uid != 1234:
        failures.append("sticky folder: the other user's file changed")
    if read(mine) != b"new text\n":
        failures.append("sticky folder: the user's own file was not replaced")
    if sorted(os.listdir(sticky)) != ["mine.txt", "theirs.txt"]:
        failures.append(f"sticky folder: left {sorted(os.listdir(sticky))}")


with tempfile.TemporaryDirectory() as d:
    os.chmod(d, 0o755)  # the sticky folder's user passes through
    planted_names(d)
    killed_extraction(d)
    sticky_folder(d)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("extraction writes beside planted names, and leaves what Archive.md says")
