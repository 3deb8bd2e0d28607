#!/usr/bin/env python3
"""Archives whose comment holds end-of-central-directory records cost what their size costs.
A 1,000-entry archive written by zipfile, whose comment holds 2,977 end records all pointing at
the real directory, is opened (Archive.Open of its bytes and Archive.OpenFile), listed and read
in a time of the same order as the same archive without them, taken in this same test (wide
room: under 50 times the plain one plus 5 seconds; the ZIP library used to try every record
and read the whole directory for each, some 15 s per call). The same holds for the ZIP64 end
records zipfile writes, and an archive whose comment ends in a record of its own that points
nowhere still opens at its real directory.
Usage: archive_end_records.py TARVIKVM"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

vm = sys.argv[1]
failures = []
ENTRIES = 1000


def entry_data(i):
    return (f"entry {i} " * (1 + i % 7)).encode()


def write_archive(comment=b"", zip64_end=False):
    buf = io.BytesIO()
    saved = zipfile.ZIP_FILECOUNT_LIMIT
    if zip64_end:
        zipfile.ZIP_FILECOUNT_LIMIT = 0  # zipfile writes its ZIP64 end records above this count
    try:
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(ENTRIES):
                info = zipfile.ZipInfo(f"d/f{i:04}.txt", (2024, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED
                z.writestr(info, entry_data(i))
            z.comment = comment
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = saved
    return buf.getvalue()


def end_records_comment(plain, count):
    """`count` copies of the plain archive's end record (its comment length 0), so each points
    at the real central directory."""
    end = plain[-22:]
    assert end[:4] == b"PK\x05\x06" and end[20:] == b"\0\0"
    return end * count


def run_script(source):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        start = time.monotonic()
        out = subprocess.run([vm, "--unsafe", path], capture_output=True, text=True, timeout=850)
        elapsed = time.monotonic() - start
    if out.returncode != 0:
        failures.append(f"tarvikvm failed ({out.returncode}): {out.stdout} {out.stderr}")
    return out.stdout.split("\n"), elapsed


def open_list_read(path, how):
    """Opens the archive (`how`: Open of the file's bytes or OpenFile), lists it and reads three
    entries; prints the count, the three texts and each step's time in ms."""
    opener = f'Archive.Open(File.ReadAllBytes("{path}"))' if how == "Open" else f'Archive.OpenFile("{path}")'
    src = ('fn Main() {\n let t0 = Time.Ticks();\n let r = %s;\n let t1 = Time.Ticks();\n'
           ' if (r == nil) { Console.WriteLine("nil"); return 0; }\n'
           ' let l = r.List();\n let t2 = Time.Ticks();\n Console.WriteLine(len(l));\n'
           ' Console.WriteLine(Buffer.ToString(r.Read("d/f0000.txt")));\n'
           ' Console.WriteLine(Buffer.ToString(r.Read("d/f0501.txt")));\n'
           ' Console.WriteLine(Buffer.ToString(r.Read("d/f0999.txt")));\n let t3 = Time.Ticks();\n'
           ' Console.WriteLine(Time.TicksToMs(t1 - t0), " ", Time.TicksToMs(t2 - t1), " ", Time.TicksToMs(t3 - t2));\n'
           ' return 0;\n}\n') % opener
    lines, elapsed = run_script(src)
    return lines, elapsed


def expected_lines():
    return [str(ENTRIES)] + [entry_data(i).decode() for i in (0, 501, 999)]


with tempfile.TemporaryDirectory() as work:
    cases = []
    for zip64_end in (False, True):
        plain = write_archive(zip64_end=zip64_end)
        comment = end_records_comment(plain, 2977)
        crowded = write_archive(comment, zip64_end=zip64_end)
        assert crowded[: len(plain) - 22] == plain[:-22] and len(comment) <= 65535
        with zipfile.ZipFile(io.BytesIO(plain)) as z:
            assert len(z.namelist()) == ENTRIES and z.read("d/f0501.txt") == entry_data(501)
        label = "zip64 end records" if zip64_end else "end record"
        cases.append((label, plain, crowded))

    for label, plain, crowded in cases:
        paths = {}
        for kind, data in (("plain", plain), ("crowded", crowded)):
            paths[kind] = os.path.join(work, f"{kind}_{label.replace(' ', '_')}.zip")
            with open(paths[kind], "wb") as f:
                f.write(data)
        for how in ("Open", "OpenFile"):
            base_lines, base_time = open_list_read(paths["plain"], how)
            lines, crowded_time = open_list_read(paths["crowded"], how)
            if base_lines[:4] != expected_lines():
                failures.append(f"{label}, {how}, without the records: {base_lines[:4]}")
            if lines[:4] != expected_lines():
                failures.append(f"{label}, {how}, with 2,977 records in the comment: {lines[:4]}")
            print(f"{label}, {how}: without the records {base_time:.3f} s (open/list/read ms {base_lines[4]}),"
                  f" with them {crowded_time:.3f} s (ms {lines[4] if len(lines) > 4 else '?'}),"
                  f" ratio {crowded_time / base_time:.1f}")
            if crowded_time > 50 * base_time + 5:
                failures.append(f"{label}, {how}: {crowded_time:.1f} s against {base_time:.3f} s without the records")

    # A comment that ends in an end record of its own whose directory lies nowhere (the last 22
    # bytes claim 5 entries past the end): the real directory is still the one read.
    tricky = write_archive(b"note " + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 5, 5, 230, 0xFFFFFF00, 0))
    path = os.path.join(work, "tricky.zip")
    with open(path, "wb") as f:
        f.write(tricky)
    lines, _ = open_list_read(path, "OpenFile")
    if lines[:4] != expected_lines():
        failures.append(f"a comment ending in an end record: {lines[:4]}")

if failures:
    sys.exit("\n".join(failures))
print("archive end records ok")
