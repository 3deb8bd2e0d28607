#!/usr/bin/env python3
"""File.Move (and Directory.Move of a file) between two file systems keeps what a rename keeps
besides the mode and times: the access ACL (the system.posix_acl_access attribute, read and
set here with os.getxattr and os.setxattr in the kernel's own encoding), the other extended
attributes, and the holes of a sparse file. A destination folder's default ACL is not given to
the moved file: a file that had no ACL arrives without one, and one that had an ACL arrives
with its own. An attribute the destination refuses (an ACL or a value too large for it) makes
the move give false and leaves the file where it was, with no copy behind.

Needs two file systems (/dev/shm and the disk, as move_across_file_systems.py finds them) with
extended attributes and ACLs; without them the test is reported as skipped (exit status 77).
The trusted. and security. attributes are moved only when the test runs as root.
Usage: move_keeps_attributes.py TARVIKVM"""
import errno
import os
import struct
import subprocess
import sys
import tempfile

from fs_helpers import candidate_folders

vm = sys.argv[1]
failures = []
SKIPPED = 77
ACCESS, DEFAULT = "system.posix_acl_access", "system.posix_acl_default"
root = os.geteuid() == 0

MOVER = """fn Main() {
    let a = Os.Args();
    let i = 0;
    while (i + 2 < len(a)) {
        if (a[i] == "dir") {
            Console.WriteLine(Directory.Move(a[i + 1], a[i + 2]));
        } else {
            Console.WriteLine(File.Move(a[i + 1], a[i + 2]));
        }
        i += 3;
    }
    return 0;
}
"""

# ACL entries as the kernel encodes them: a version word of 2, then (tag, permissions, id)
# entries sorted by tag and id; ids of the owner, the owning group, the mask and others are
# "undefined" (all ones).
USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
NO_ID = 0xFFFFFFFF
# Ids of no user on the machine (named in ACLs only, which needs no account).
READER, WRITER = 54321, 54322


def encode_acl(entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in sorted(entries))


def decode_acl(value):
    version, = struct.unpack_from("<I", value)
    return version, sorted(struct.unpack_from("<HHI", value, 4 + 8 * k) for k in range((len(value) - 4) // 8))


def acl(owner, group, other, mask=None, users=(), groups=()):
    e = [(USER_OBJ, owner, NO_ID), (GROUP_OBJ, group, NO_ID), (OTHER, other, NO_ID)]
    e += [(USER, p, i) for i, p in users] + [(GROUP, p, i) for i, p in groups]
    if mask is not None:
        e.append((MASK, mask, NO_ID))
    return encode_acl(e)


def attributes(path):
    """Every attribute of the file, as a dict of name to value."""
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def shown(attrs):
    """Attributes as a failure message shows them: ACLs decoded, other values in short."""
    return {n: decode_acl(v)[1] if n.startswith("system.posix_acl") else (len(v), v[:12]) for n, v in attrs.items()}


def takes_acls(folder):
    """Whether files in the folder take a user attribute and an access ACL, and the folder a
    default ACL."""
    with tempfile.TemporaryDirectory(dir=folder) as d:
        probe = os.path.join(d, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.probe", b"1")
            os.setxattr(probe, ACCESS, acl(6, 0, 0, 4, users=[(READER, 4)]))
            os.setxattr(d, DEFAULT, acl(7, 0, 0, 7, users=[(READER, 7)]))
        except OSError:
            return False
    return True


def refuses(folder, name, value):
    """Whether a file in the folder refuses this attribute (too large for the file system)."""
    with tempfile.TemporaryDirectory(dir=folder) as d:
        probe = os.path.join(d, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, name, value)
        except OSError as e:
            return e.errno in (errno.ENOSPC, errno.E2BIG, errno.ERANGE)
    return False


def two_file_systems():
    folders = [f for f in candidate_folders() if takes_acls(f)]
    for i, a in enumerate(folders):
        for b in folders[i + 1:]:
            if os.stat(a).st_dev != os.stat(b).st_dev:
                return a, b
    return None


def run_mover(triples):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "move.tvs")
        with open(path, "w") as f:
            f.write(MOVER)
        args = [vm, path] + [w for t in triples for w in t]
        p = subprocess.run(args, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.split(), p.stderr


pair = two_file_systems()
if pair is None:
    print(f"skipped: no two folders on different file systems with ACLs among {candidate_folders()}")
    sys.exit(SKIPPED)

# The attribute cases: (label, mode, access ACL or None, other attributes). The mode is set
# first; setting an ACL sets the permission bits from it and keeps the special bits.
NAMED_READER = acl(6, 0, 0, 4, users=[(READER, 4)])
BIG_VALUE = bytes(range(256)) * 11  # 2,816 bytes: fits the disk's attribute block
CASES = [
    ("0640 with a named reader", 0o640, NAMED_READER, {}),
    ("named users and groups", 0o764,
     acl(7, 4, 4, 6, users=[(READER, 4), (WRITER, 6)], groups=[(WRITER, 7)]), {}),
    ("set-user-ID with an ACL", 0o4750, acl(7, 5, 0, 5, users=[(READER, 5)]), {}),
    ("a mask that shuts out the named user", 0o600, acl(6, 4, 0, 0, users=[(READER, 6)]), {}),
    ("user attributes", 0o644, None,
     {"user.a": b"alpha", "user.binary": bytes(range(256)), "user.empty": b"", "user.big": BIG_VALUE}),
    ("attributes and an ACL", 0o640, NAMED_READER, {"user.origin": b"https://example.org/x"}),
    ("no attributes", 0o640, None, {}),
]
if root:
    CASES.append(("trusted and security attributes", 0o600, None,
                  {"trusted.t": b"kept by root", "security.s": b"\x01\x02", "user.u": b"u"}))
else:
    print("not root: trusted. and security. attributes are not moved here")


def make_file(folder, name, mode, access, attrs, content):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    for n, v in attrs.items():
        os.setxattr(path, n, v)
    if access is not None:
        os.setxattr(path, ACCESS, access)
    return path


def check_attribute_cases(src_folder, dst_folder, default_acl):
    what = f"{src_folder} to {dst_folder}" + (" (folder with a default ACL)" if default_acl else "")
    with tempfile.TemporaryDirectory(dir=src_folder) as s, tempfile.TemporaryDirectory(dir=dst_folder) as t:
        if default_acl:
            # Whatever lands here would be open to READER and WRITER, were the folder's ACL given.
            os.setxattr(t, DEFAULT, acl(7, 7, 7, 7, users=[(READER, 7)], groups=[(WRITER, 7)]))
        triples, expected = [], []
        for i, (label, mode, access, attrs) in enumerate(CASES):
            content = f"{i} {label}\n".encode() * (i + 2)
            source = make_file(s, f"f{i}", mode, access, attrs, content)
            st = os.stat(source)
            target = os.path.join(t, f"f{i}")
            # Directory.Move of a file moves it as File.Move does.
            triples.append(("dir" if i % 3 == 2 else "file", source, target))
            expected.append((f"{what}: {label}", source, target, st.st_mode & 0o7777, attributes(source), content))
        status, results, err = run_mover(triples)
        if status != 0 or len(results) != len(triples):
            failures.append(f"{what}: status {status}, results {results}, stderr {err!r}")
            return
        for (label, source, target, mode, attrs, content), result in zip(expected, results):
            if result != "true":
                failures.append(f"{label}: the move gave {result}")
                continue
            if os.path.exists(source):
                failures.append(f"{label}: the source is still there")
            got = os.stat(target).st_mode & 0o7777
            if got != mode:
                failures.append(f"{label}: arrived {oct(got)}, was {oct(mode)}")
            now = attributes(target)
            if now != attrs:
                failures.append(f"{label}: attributes {shown(now)}, were {shown(attrs)}")
            with open(target, "rb") as f:
                if f.read() != content:
                    failures.append(f"{label}: the contents differ")


def data_map(path):
    """The (start, end) ranges the file system reports as data."""
    ranges = []
    with open(path, "rb") as f:
        fd, at, size = f.fileno(), 0, os.fstat(f.fileno()).st_size
        while at < size:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    break
                raise
            end = os.lseek(fd, start, os.SEEK_HOLE)
            ranges.append((start, end))
            at = end
    return ranges


def same_contents(path, pieces):
    """Whether the file holds exactly these pieces and zeros elsewhere: each piece is read
    where it was written, and every range the file system reports as data holds nothing but
    the pieces and zeros (holes read as zeros); reads only the data, not the holes."""
    with open(path, "rb") as f:
        for offset, data in pieces:
            f.seek(offset)
            if f.read(len(data)) != data:
                return False
        for start, end in data_map(path):
            f.seek(start)
            region = bytearray(f.read(end - start))
            for offset, data in pieces:
                lo, hi = max(offset, start), min(offset + len(data), end)
                if lo < hi:
                    region[lo - start:hi - start] = bytes(hi - lo)
            if region.count(0) != len(region):
                return False
    return True


GiB = 1 << 30
# (label, apparent size, pieces of data written at offsets)
SPARSE = [
    ("1 GiB with three islands", GiB, [(0, b"head" * 1024), (300 << 20, b"x"), (GiB - 5, b"tail!")]),
    ("1 GiB, hole first and last", GiB, [(512 << 20, b"middle" * 5000)]),
    ("only a hole", 64 << 20, []),
    ("dense", 3 << 20, [(0, os.urandom(3 << 20))]),
    ("empty", 0, []),
]


def check_sparse(src_folder, dst_folder):
    what = f"{src_folder} to {dst_folder}"
    with tempfile.TemporaryDirectory(dir=src_folder) as s, tempfile.TemporaryDirectory(dir=dst_folder) as t:
        triples, expected = [], []
        for i, (label, size, pieces) in enumerate(SPARSE):
            source = os.path.join(s, f"s{i}")
            with open(source, "wb") as f:
                f.truncate(size)
                for offset, data in pieces:
                    f.seek(offset)
                    f.write(data)
            st = os.stat(source)
            triples.append(("file", source, os.path.join(t, f"s{i}")))
            expected.append((f"{what}: {label}", triples[-1][2], size, st.st_blocks, pieces))
        status, results, err = run_mover(triples)
        if status != 0 or len(results) != len(triples):
            failures.append(f"{what} sparse: status {status}, results {results}, stderr {err!r}")
            return
        for (label, target, size, blocks, pieces), result in zip(expected, results):
            if result != "true":
                failures.append(f"{label}: the move gave {result}")
                continue
            st = os.stat(target)
            if st.st_size != size:
                failures.append(f"{label}: size {st.st_size}, was {size}")
            # Allocation differs a little between file systems (block size, read-ahead of a
            # block's neighbours); a dense copy of a sparse gigabyte would take 2,097,152.
            if st.st_blocks > blocks + 2048:
                failures.append(f"{label}: {st.st_blocks} blocks of 512 bytes, the source had {blocks}; "
                                f"data {data_map(target)[:8]}")
            if not same_contents(target, pieces):
                failures.append(f"{label}: the contents differ")


def check_refused(src_folder, dst_folder):
    """An attribute the destination cannot hold: the move gives false, the file stays with its
    attributes and nothing is left at the new path."""
    big_acl = acl(6, 0, 0, 4, users=[(READER + k, 4) for k in range(600)])
    cases = [("an ACL of 600 entries", ACCESS, big_acl), ("a 20,000-byte attribute", "user.big", b"v" * 20000)]
    ran = False
    for label, name, value in cases:
        if refuses(src_folder, name, value) or not refuses(dst_folder, name, value):
            print(f"not checked: {label} from {src_folder} to {dst_folder} (both take it, or the source refuses)")
            continue
        ran = True
        with tempfile.TemporaryDirectory(dir=src_folder) as s, tempfile.TemporaryDirectory(dir=dst_folder) as t:
            source = make_file(s, "f", 0o640, None, {name: value}, b"contents\n")
            before = attributes(source)
            target = os.path.join(t, "f")
            status, results, err = run_mover([("file", source, target), ("dir", source, target)])
            if results != ["false", "false"]:
                failures.append(f"refused {label}: {results}, status {status}, stderr {err!r}")
            if os.path.exists(target):
                failures.append(f"refused {label}: a copy was left at the new path")
            if not os.path.exists(source) or attributes(source) != before or os.stat(source).st_mode & 0o7777 != 0o640:
                failures.append(f"refused {label}: the source is not as it was")
    return ran


a, b = pair
print(f"file systems: {a} and {b}")
for src, dst in ((a, b), (b, a)):
    check_attribute_cases(src, dst, default_acl=False)
    check_attribute_cases(src, dst, default_acl=True)
    check_sparse(src, dst)
refused = check_refused(a, b) | check_refused(b, a)
if not refused:
    print("not checked: no attribute that one file system takes and the other refuses")
# The baseline: a rename within one file system keeps all of it.
check_attribute_cases(a, a, default_acl=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("moves between file systems keep ACLs, extended attributes and holes")
