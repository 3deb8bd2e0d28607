#!/usr/bin/env python3
"""File.Move between two file systems keeps what a rename keeps: the permission bits (a 0600
key stays private, a 0700 program keeps its execute bit, set-user-ID and set-group-ID stay),
the access and modification times, and the owner and group (when the test runs as root; else
the group, which is the mover's own). While the copy is written it is readable by its owner
alone, whatever the source's bits: the test stops the program in the middle of a copy and
looks, also with a destination folder whose default ACL would open the copy to others. A copy
that cannot be completed (a file size limit, under SIGXFSZ's default action) gives false and
leaves the source where it was and no copy behind. A move within one file system is the
baseline: a rename. (move_keeps_attributes.py covers ACLs, extended attributes and holes.)

Needs two file systems (/dev/shm is a memory file system on most machines, the test's own
folder and the temporary folder are usually on a disk); without two it is reported as
skipped (exit status 77).
Usage: move_across_file_systems.py TARVIKVM"""
import os
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time

from fs_helpers import candidate_folders

vm = sys.argv[1]
failures = []
SKIPPED = 77

MOVER = """fn Main() {
    let a = Os.Args();
    let i = 0;
    while (i + 1 < len(a)) {
        Console.WriteLine(File.Move(a[i], a[i + 1]));
        i += 2;
    }
    return 0;
}
"""


def two_file_systems():
    """Two writable folders on different devices, or None."""
    folders = candidate_folders()
    for i, a in enumerate(folders):
        for b in folders[i + 1:]:
            if os.stat(a).st_dev != os.stat(b).st_dev:
                return a, b
    return None


pair = two_file_systems()
if pair is None:
    print(f"skipped: no two writable folders on different file systems among {candidate_folders()}")
    sys.exit(SKIPPED)

root = os.geteuid() == 0
MODES = (0o600, 0o700, 0o640, 0o644, 0o755, 0o444, 0o751, 0o4755, 0o2750, 0o000)
ATIME_NS = 1_111_111_111_123_456_789
MTIME_NS = 1_234_567_890_987_654_321
# Ids of no user on the machine, which only root can give a file.
OTHER_UID, OTHER_GID = 54321, 54322


def run_mover(pairs, limit=None, program=MOVER):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "move.tvs")
        with open(path, "w") as f:
            f.write(program)
        args = [vm, path] + [p for pr in pairs for p in pr]

        # The limit comes with SIGXFSZ's default action (which ends a process that writes past
        # the limit), as a shell's `ulimit -f` gives it.
        def limited():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        p = subprocess.run(args, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
                           preexec_fn=limited, restore_signals=True)
        return p.returncode, p.stdout.split(), p.stderr


def make_source(folder, name, mode, content, owner=None):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    if owner is not None:
        os.chown(path, *owner)
    os.chmod(path, mode)  # after chown, which clears set-user-ID and set-group-ID
    os.utime(path, ns=(ATIME_NS, MTIME_NS))
    return path


def check_moved(label, source, target, result, mode, content, owner):
    if result != "true":
        failures.append(f"{label}: File.Move gave {result}")
        return
    if os.path.exists(source):
        failures.append(f"{label}: the source is still there")
    if not os.path.exists(target):
        failures.append(f"{label}: nothing at the new path")
        return
    st = os.stat(target)  # before the contents are read, which may move the access time
    if st.st_mode & 0o7777 != mode:
        failures.append(f"{label}: arrived {oct(st.st_mode & 0o7777)}, was {oct(mode)}")
    if st.st_mtime_ns != MTIME_NS or st.st_atime_ns != ATIME_NS:
        failures.append(f"{label}: times {st.st_atime_ns} {st.st_mtime_ns}, were {ATIME_NS} {MTIME_NS}")
    if (st.st_uid, st.st_gid) != owner:
        failures.append(f"{label}: owner and group {(st.st_uid, st.st_gid)}, were {owner}")
    if not root and st.st_mode & 0o400 == 0:
        os.chmod(target, 0o600)  # moved by a rename, which needs no reading; now read it
    with open(target, "rb") as f:
        if f.read() != content:
            failures.append(f"{label}: the contents differ")


def check_table(src_folder, dst_folder, what):
    """Every mode (and, as root, another owner and group) moved in one run."""
    with tempfile.TemporaryDirectory(dir=src_folder) as s, tempfile.TemporaryDirectory(dir=dst_folder) as t:
        cases = []
        for mode in MODES:
            cases.append((f"{what} {oct(mode)}", mode, None))
        if root:
            cases.append((f"{what} 0o640 of another owner and group", 0o640, (OTHER_UID, OTHER_GID)))
            cases.append((f"{what} 0o2750 of another group", 0o2750, (0, OTHER_GID)))
        files = []
        for i, (label, mode, owner) in enumerate(cases):
            content = f"file {i} {label}\n".encode() * (i + 1)
            source = make_source(s, f"f{i}", mode, content, owner)
            st = os.stat(source)
            files.append((label, source, os.path.join(t, f"f{i}"), mode, content, (st.st_uid, st.st_gid)))
        status, results, err = run_mover([(f[1], f[2]) for f in files])
        if status != 0 or len(results) != len(files):
            failures.append(f"{what}: status {status}, results {results}, stderr {err!r}")
            return
        for (label, source, target, mode, content, owner), result in zip(files, results):
            if mode & 0o444 == 0 and not root and src_folder != dst_folder:
                # A file its owner may not read cannot be copied (a rename would move it):
                # the move fails and the file stays.
                if result != "false" or not os.path.exists(source) or os.path.exists(target):
                    failures.append(f"{label} unreadable: {result}, source there {os.path.exists(source)}")
                continue
            check_moved(label, source, target, result, mode, content, owner)


def set_default_acl(folder):
    """Gives the folder a default ACL that opens everything made in it to two more ids, user
    and group (the kernel's encoding: a version word, then tag, permissions and id entries);
    False when the file system takes no ACLs."""
    no_id = 0xFFFFFFFF
    entries = [(0x01, 7, no_id), (0x02, 7, OTHER_UID), (0x04, 7, no_id), (0x08, 7, OTHER_GID),
               (0x10, 7, no_id), (0x20, 7, no_id)]
    try:
        os.setxattr(folder, "system.posix_acl_default",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
    except OSError:
        return False
    return True


def check_private_while_written(src_folder, dst_folder, default_acl=False):
    """Stops the mover while it copies a 0600 file and looks at the copy's bits. Tries a few
    times with larger files: the copy must still be under way when the test sees it. With a
    default ACL on the destination folder, which would open the copy to more ids, the copy's
    group bits (its ACL mask) and other bits must stay empty as well, and the moved file
    arrives without that ACL."""
    size = 64 << 20
    what = "private copy" + (" in a folder with a default ACL" if default_acl else "")
    for attempt in range(5):
        with tempfile.TemporaryDirectory(dir=src_folder) as s, tempfile.TemporaryDirectory(dir=dst_folder) as t:
            if default_acl and not set_default_acl(t):
                print(f"not checked: {what} ({dst_folder} takes no ACLs)")
                return
            source = os.path.join(s, "key")
            with open(source, "wb") as f:
                # Written out: the holes of a sparse file would be copied at no cost.
                piece = b"k" * (8 << 20)
                for _ in range(size // len(piece)):
                    f.write(piece)
            os.chmod(source, 0o600)
            target = os.path.join(t, "key")
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "move.tvs")
                with open(path, "w") as f:
                    f.write(MOVER)
                # With no umask, a copy made with the usual 0666 would be readable by everyone.
                p = subprocess.Popen([vm, path, source, target], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.umask(0))
                seen = None
                while p.poll() is None:
                    try:
                        os.stat(target)
                    except FileNotFoundError:
                        continue
                    os.kill(p.pid, signal.SIGSTOP)
                    try:
                        st = os.stat(target)
                        seen = (st.st_size, st.st_mode & 0o7777)
                    except FileNotFoundError:
                        pass
                    os.kill(p.pid, signal.SIGCONT)
                    break
                out, err = p.communicate(timeout=300)
            if out.split() != [b"true"]:
                failures.append(f"{what}: the move gave {out!r}, stderr {err!r}")
                return
            final = os.stat(target).st_mode & 0o7777
            if final != 0o600:
                failures.append(f"{what}: arrived {oct(final)}")
            if "system.posix_acl_access" in os.listxattr(target):
                failures.append(f"{what}: arrived with an access ACL the source did not have")
            if seen is not None and seen[0] < size:
                if seen[1] & 0o077:
                    failures.append(f"{what}: {oct(seen[1])} while written ({seen[0]} of {size} bytes)")
                print(f"{what} seen while written: {oct(seen[1])} at {seen[0]} of {size} bytes")
                return
        size *= 2
    failures.append(f"{what}: the copy was never seen under way in 5 tries")


def check_failed_copy(src_folder, dst_folder):
    """A copy cut short by a file size limit (`ulimit -f`, SIGXFSZ at its default action):
    false, the program goes on (status 0), the source whole, no copy left. The fixture is shown
    to work first: a plain program that writes past the limit is ended by SIGXFSZ."""
    with tempfile.TemporaryDirectory(dir=dst_folder) as t:
        with open(os.path.join(t, "out"), "wb") as out:
            p = subprocess.run(["head", "-c", str(2 << 20), "/dev/zero"], stdout=out, timeout=60,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20)))
        if p.returncode != -signal.SIGXFSZ:
            failures.append(f"fixture: head past the size limit ended with {p.returncode}, not by SIGXFSZ")
    with tempfile.TemporaryDirectory(dir=src_folder) as s, tempfile.TemporaryDirectory(dir=dst_folder) as t:
        content = os.urandom(4 << 20)
        source = make_source(s, "big", 0o640, content)
        target = os.path.join(t, "big")
        status, results, err = run_mover([(source, target), (source, target)], limit=1 << 20)
        if status != 0 or results != ["false", "false"]:
            failures.append(f"copy beyond the size limit: {results}, status {status}, stderr {err!r}")
        if os.path.exists(target):
            failures.append("copy beyond the size limit: a copy was left at the new path")
        with open(source, "rb") as f:
            if f.read() != content:
                failures.append("copy beyond the size limit: the source is not whole")


a, b = pair
print(f"file systems: {a} and {b}")
check_table(a, b, f"{a} to {b}")
check_table(b, a, f"{b} to {a}")
check_private_while_written(a, b)
check_private_while_written(a, b, default_acl=True)
check_failed_copy(a, b)
# The baseline: within one file system the move is a rename.
check_table(a, a, f"within {a}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("moves between file systems keep the mode, times, owner and group")
