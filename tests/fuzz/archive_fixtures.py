#!/usr/bin/env python3
"""Writes the hand-made archives kept in tests/fuzz/regressions/archive/ (replayed through the
archive checks by the unit tests):
- overlap_bomb.zip: 40 central-directory entries that all point at one local header whose
  member inflates to 1,000,000 bytes (the overlapping-entries bomb, small);
- case_pair.zip: README.txt and readme.txt with different contents;
- declared_small.zip: an entry that declares 10 bytes and inflates to 100,000 (its CRC-32 is
  that of the whole data);
- local_name_changed.zip: a.txt and b.txt, one byte of b.txt's local name changed (c.txt);
- record_named_as_other.zip: a.txt's directory record renamed b.txt, so that two records name
  b.txt and the first points at a.txt's header.
Usage: archive_fixtures.py [FOLDER]"""
import io
import os
import struct
import sys
import zipfile
import zlib


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def local_header(name, method, crc, comp_len, size):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, comp_len, size, len(name), 0) + name


def central_entry(name, method, crc, comp_len, size, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, comp_len, size,
                       len(name), 0, 0, 0, 0, 0, offset) + name


def end_record(count, cd_len, cd_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_len, cd_offset, 0)


def overlap_bomb(entries=40, member=1_000_000):
    data = bytes(member)
    comp = raw_deflate(data)
    crc = zlib.crc32(data)
    body = local_header(b"0", 8, crc, len(comp), len(data)) + comp
    cd = b"".join(central_entry(str(i).encode(), 8, crc, len(comp), len(data), 0) for i in range(entries))
    return body + cd + end_record(entries, len(cd), len(body))


def declared_small(declared=10, member=100_000):
    data = bytes(member)
    comp = raw_deflate(data)
    crc = zlib.crc32(data)
    name = b"small.bin"
    body = local_header(name, 8, crc, len(comp), declared) + comp
    cd = central_entry(name, 8, crc, len(comp), declared, 0)
    return body + cd + end_record(1, len(cd), len(body))


def case_pair():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo("README.txt", (2024, 1, 1, 0, 0, 0)), "the upper-case file\n")
        z.writestr(zipfile.ZipInfo("readme.txt", (2024, 1, 1, 0, 0, 0)), "lower\n")
    return buf.getvalue()


def two_entries():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("a.txt", (2024, 1, 1, 0, 0, 0)), "alpha alpha alpha")
        z.writestr(zipfile.ZipInfo("b.txt", (2024, 1, 1, 0, 0, 0)), "bee")
    return bytearray(buf.getvalue())


def local_name_changed():
    data = two_entries()
    data[data.find(b"b.txt")] = ord("c")
    return bytes(data)


def record_named_as_other():
    data = two_entries()
    data[data.rfind(b"a.txt")] = ord("b")
    return bytes(data)


folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "regressions", "archive")
for name, data in [("overlap_bomb.zip", overlap_bomb()), ("case_pair.zip", case_pair()), ("declared_small.zip", declared_small()),
                   ("local_name_changed.zip", local_name_changed()), ("record_named_as_other.zip", record_named_as_other())]:
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
