#!/usr/bin/env python3
"""Archives of many entries written by Python's zipfile read as zipfile reads them: 70,000
entries (past 65,535, so zipfile writes ZIP64 end records), stored and deflated, empty ones,
folders, names that differ only in case, a name written twice, UTF-8 names and an archive
comment. A script opens the archive once, lists it, and reads every entry by its name and by
its name in upper case; every name, size, kind and CRC-32 of the bytes read must be what
zipfile gives (for a name written twice, the first entry's; for a name in upper case, the
entry of exactly that name if there is one, else the first whose name differs only in case).
Usage: archive_many_entries.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile
import warnings
import zipfile
import zlib

vm = sys.argv[1]
COUNT = 70000

SCRIPT = r"""fn Main() {
    let r = Archive.OpenFile(Os.Args()[0]);
    let entries = r.List();
    Console.WriteLine(len(entries));
    for (let i = 0; i < len(entries); i = i + 1) {
        let e = entries[i];
        let bytes = r.Read(e.Name);
        let upper = r.Read(String.ToUpper(e.Name));
        let a = -1;
        if (bytes != nil) {
            a = Hash.Crc32(bytes);
        }
        let b = -1;
        if (upper != nil) {
            b = Hash.Crc32(upper);
        }
        Console.WriteLine(e.Name, "\t", e.Size, "\t", e.IsDir, "\t", a, "\t", b);
    }
    return 0;
}
"""

with tempfile.TemporaryDirectory() as work:
    path = os.path.join(work, "many.zip")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the name written twice
        with zipfile.ZipFile(path, "w") as z:
            z.comment = b"seventy thousand entries"
            for i in range(COUNT):
                if i % 1000 == 0:
                    z.writestr(f"folder{i}/", b"")
                    continue
                name = f"d{i % 37}/entry{i}.txt"
                if i % 5000 == 11:
                    name = f"d{(i - 1) % 37}/ENTRY{i - 1}.TXT"  # differs from the one before by case alone
                if i % 7000 == 2:
                    name = f"d{i % 37}/Entry{i}.txt"
                if i % 9000 == 3:
                    name = f"ünïcode/{i}-é.txt"
                data = (f"entry {i} " * (i % 13)).encode()
                method = zipfile.ZIP_DEFLATED if i % 3 == 0 else zipfile.ZIP_STORED
                z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, compress_type=method)
            z.writestr("d4/entry4.txt", b"the name written a second time")

    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        first = {}
        for info in infos:
            first.setdefault(info.filename, info)
        folded = {}
        for info in infos:
            folded.setdefault(info.filename.lower(), info)

        def crc_of(name):
            info = first.get(name)
            if info is None:
                # No entry of exactly this name: the first whose name differs only in ASCII case.
                info = folded.get(name.lower()) if name.isascii() else None
            if info is None:
                return -1
            return zlib.crc32(z.read(info))

        expected = [str(len(infos))]
        for info in infos:
            upper = info.filename.upper() if info.filename.isascii() else None
            expected.append("\t".join([info.filename, str(info.file_size), "true" if info.is_dir() else "false",
                                       str(crc_of(info.filename)),
                                       str(crc_of(upper)) if upper is not None else "?"]))

    script = os.path.join(work, "read.tvs")
    with open(script, "w") as f:
        f.write(SCRIPT)
    out = subprocess.run([vm, "-u", script, path], capture_output=True, text=True, timeout=800)
    if out.returncode != 0:
        sys.exit(f"tarvikvm failed ({out.returncode}): {out.stderr}")
    got = out.stdout.split("\n")
    failures = []
    if got[0] != expected[0]:
        failures.append(f"{got[0]} entries listed, zipfile lists {expected[0]}")
    for want, line in zip(expected[1:], got[1:]):
        fields = line.split("\t")
        want_fields = want.split("\t")
        if want_fields[4] == "?":
            fields = fields[:4]
            want_fields = want_fields[:4]
        if fields != want_fields:
            failures.append(f"got {fields}, zipfile gives {want_fields}")
        if len(failures) > 10:
            break
    if failures:
        sys.exit("\n".join(failures))
    print(f"{COUNT + 1} entries listed and read as zipfile reads them")
