#!/usr/bin/env python3
"""What File.WriteAtomic leaves behind when its program is killed mid-write, as
docs/modules/File.md describes it. A program writes the same target again and again; once its
temporary file shows in the folder it is killed with SIGKILL (again when the rename came
first). Then the folder holds exactly one leftover, named as File.md says: the target's path
up to its last "/" or "\\", ".tarviktmp_" and six letters or digits, in the target's folder
(also the current folder, for a target without a folder part); it holds no more than the
data; the target is whole (the old contents or the new, never a part). The cleaning program
of File.md, run as it stands there, removes the leftover and nothing else (a file whose name
differs in length or letter case stays, and so does the target), and leaves a target named
with a backslash alone, as File.md says.
Usage: write_atomic_leftovers.py TARVIKVM"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

vm = sys.argv[1]
failures = []
HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "modules", "File.md")
SIZE = 8 << 20

# Writes the target over and over, each time with bytes of one value (the round's number); it
# stops by itself after many rounds, should nobody kill it.
WRITER = r'''
fn Main() {
    let a = Os.Args();
    let data = Buffer.Create(%d, 1);
    iter (round from 0 to 99999) {
        Buffer.Fill(data, round %% 256);
        File.WriteAtomic(a[0], data);
    }
    return 0;
}
''' % SIZE


def cleaning_program():
    """The one runnable example of File.md's WriteAtomic section."""
    with open(DOC) as f:
        text = f.read()
    section = text[text.index("### `File.WriteAllBytes`, `File.WriteAtomic`"):]
    section = section[:section.index("\n### ", 1)]
    blocks = re.findall(r"^```tarvik\n(.*?)^```", section, re.S | re.M)
    if len(blocks) != 1:
        sys.exit(f"File.md's WriteAtomic section has {len(blocks)} tarvik blocks, expected the cleaning program")
    return blocks[0]


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".tarviktmp_" in n)


def kill_mid_write(work, writer, target):
    """Runs the writer on `target` (relative to `work`) until it is killed while its temporary
    file exists; gives the leftovers of the target's folder then (None when no try caught one)."""
    folder = os.path.join(work, os.path.dirname(target))
    for _ in range(20):
        p = subprocess.Popen([vm, writer, target], cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 120
        seen = False
        while time.monotonic() < deadline and p.poll() is None and not seen:
            seen = bool(leftovers(folder))
        p.kill()
        _, err = p.communicate()
        if not seen:
            failures.append(f"{target}: no temporary file seen while the writer ran "
                            f"(status {p.returncode}, {err[-300:]!r})")
            return None
        if p.returncode != -signal.SIGKILL:
            failures.append(f"{target}: the writer ended with status {p.returncode}, {err[-300:]!r}")
            return None
        left = leftovers(folder)
        if left:
            return left
        # The rename came before the kill: try again.
    failures.append(f"{target}: every kill came after the rename")
    return None


def check_target(path):
    """The target, when there, is one round's data whole."""
    if not os.path.exists(path):
        return
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != SIZE or data.count(data[:1]) != SIZE:
        failures.append(f"{path}: {len(data)} bytes, not one round's {SIZE} equal bytes")


with tempfile.TemporaryDirectory() as work:
    writer = os.path.join(work, "writer.tvs")
    with open(writer, "w") as f:
        f.write(WRITER)
    cleaner = os.path.join(work, "clean.tvs")
    with open(cleaner, "w") as f:
        f.write(cleaning_program())
    os.makedirs(os.path.join(work, "sub", "deeper"))

    # target, the folder part of the leftover's name, whether the cleaning program finds it
    for target, prefix, found in (("t.bin", "", True),
                                  ("sub/deeper/t.bin", "", True),
                                  ("a\\b.bin", "a\\", False)):
        folder = os.path.join(work, os.path.dirname(target))
        left = kill_mid_write(work, writer, target)
        if left is None:
            continue
        name_rule = re.compile(re.escape(prefix) + r"\.tarviktmp_[A-Za-z0-9]{6}")
        if len(left) != 1 or not name_rule.fullmatch(left[0]):
            failures.append(f"{target}: leftovers {left!r} in {folder}, expected one named by {name_rule.pattern}")
            continue
        leftover = os.path.join(folder, left[0])
        if os.path.getsize(leftover) > SIZE:
            failures.append(f"{target}: the leftover holds {os.path.getsize(leftover)} bytes, the data {SIZE}")
        check_target(os.path.join(work, target))

        # What the cleaning program must leave: other names, and the target.
        keep = [".tarviktmp_short", ".TARVIKTMP_ABCDEF", "keep.tarviktmp_abcdef"]
        for name in keep:
            open(os.path.join(folder, name), "w").close()
        before = set(os.listdir(folder))
        p = subprocess.run([vm, cleaner, folder], capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        after = set(os.listdir(folder))
        want_out = "removed 1\n" if found else "removed 0\n"
        want_after = before - {left[0]} if found else before
        if p.returncode != 0 or p.stdout != want_out or after != want_after:
            failures.append(f"{target}: the cleaning program gave status {p.returncode}, {p.stdout!r} "
                            f"(expected {want_out!r}), {p.stderr[-300:]!r}; removed {sorted(before - after)}, "
                            f"expected {sorted(before - want_after)}")
        for name in keep:
            os.unlink(os.path.join(folder, name))
        if not found:
            os.unlink(leftover)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("WriteAtomic leaves what File.md says when killed, and its cleaning program removes it")
