#!/usr/bin/env python3
"""Writes cmake/hot-text.ld: the code (and read-only data) a typical run uses, placed together.

A short run touches only part of tarvikvm's code, but the kernel maps file pages in 64 KiB
windows around every page the run faults in, so code scattered across the executable makes
most of it resident. The linker script this writes gathers the functions that the benchmark
programs and an empty --eval run execute into one output section in front of the rest of the
code, the most widely used first, so a small program keeps a few hundred KiB of code resident
instead of all of it.

The build links with the script when the linker accepts it. A name in it that no longer
exists matches nothing and costs nothing; a function added since the script was written lands
in the ordinary code section. Rerun this after large changes to what start-up or the
interpreter executes:

    python3 scripts/hot-text.py [--build build] [--jobs 3]

It needs valgrind (callgrind) and a build whose objects were compiled with
-ffunction-sections (every release build is). The executable it profiles is relinked without
PIE so that callgrind's addresses are the link map's addresses.
"""
import argparse
import collections
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT_SECTION = ".text.hot_run"


# Read-only data in front of the rest: the strings, constants and switch tables of every object
# (a short run reads some in most objects: messages, option and module names) and the
# signatures of natives, which the compiler reads for every native call. The large tables of
# the C++ library's float printer, which a short run never reads, stay behind them. The
# alignment keeps this data out of the executable pages before it.
RODATA_BLOCK = """
SECTIONS
{
  . = ALIGN(CONSTANT (MAXPAGESIZE));
  .rodata.hot_run :
  {
    *(.rodata.str1.1 .rodata.str1.8 .rodata.str1.16 .rodata.str1.32)
    *(.rodata.*.str1.1 .rodata.*.str1.8)
    *(.rodata.cst2 .rodata.cst4 .rodata.cst8 .rodata.cst16 .rodata.cst32)
    *(.rodata)
    *(.rodata._ZN6tarvik19native_signature_of*)
    *(.rodata._ZN6tarvik21OPEN_METHOD_SIGNATUREE)
    *(.rodata._ZTS*)
    *(.rodata._ZNSt8__detail12__prime_listE .rodata._ZZNKSt8__detail20_Prime_rehash_policy*)
    *(.rodata._ZZNSt8__detail18__to_chars_10_impl*)
  }
}
INSERT BEFORE .rodata;
"""


def link_command(build):
    """The command ninja runs to link tarvikvm, as an argument list."""
    out = subprocess.run(["ninja", "-C", build, "-t", "commands", "tarvikvm"],
                         check=True, capture_output=True, text=True).stdout
    line = out.strip().splitlines()[-1]
    line = re.sub(r"^:\s*&&\s*", "", line)
    line = re.sub(r"\s*&&\s*:\s*$", "", line)
    return shlex.split(line)


def relink(build, work):
    """Links tarvikvm again without PIE and with a link map; returns (executable, map)."""
    args = link_command(build)
    exe = os.path.join(work, "tarvikvm")
    mapfile = os.path.join(work, "tarvikvm.map")
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a.startswith("-Wl,-T,"):  # lay the code out the plain way while measuring
            continue
        out.append(a)
    out[1:1] = ["-no-pie", "-Wl,-Map=" + mapfile, "-o", exe]
    subprocess.run(out, cwd=build, check=True)
    return exe, mapfile


def read_map(mapfile):
    """Input code sections of the link: sorted list of (address, size, name, file)."""
    sections = []
    pending = None
    with open(mapfile, errors="replace") as f:
        for line in f:
            if pending is not None:
                m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
                if m:
                    sections.append((int(m.group(1), 16), int(m.group(2), 16), pending, m.group(3).strip()))
                pending = None
                continue
            m = re.match(r"^ (\.text[^\s]*)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^ (\.text[^\s]*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m:
                sections.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4).strip()))
    sections = [s for s in sections if s[1] > 0 and s[0] > 0]
    sections.sort()
    return sections


def executed_addresses(callgrind_out, object_name):
    """Instruction addresses callgrind saw executed inside object_name."""
    objects = {}
    current = None
    inside = False
    addresses = set()
    last = 0
    with open(callgrind_out, errors="replace") as f:
        for line in f:
            if line.startswith("ob=") or line.startswith("cob="):
                # An object's name is given with its number the first time either names it.
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m and m.group(2):
                    objects[m.group(1)] = m.group(2)
                if line.startswith("ob="):
                    current = objects.get(m.group(1), "") if m else line[3:].strip()
                    inside = os.path.basename(current) == object_name
                continue
            if line.startswith("calls="):
                continue
            c = line[:1]
            if c == "0" or c == "+" or c == "-" or c == "*":
                token = line.split(None, 1)[0]
                if token.startswith("0x"):
                    last = int(token, 16)
                elif token[0] == "+":
                    last += int(token[1:], 0)
                elif token[0] == "-":
                    last -= int(token[1:], 0)
                if inside:
                    addresses.add(last)
    return addresses


def workloads():
    runs = [["--eval", "return 0;"]]
    for path in sorted(glob.glob(os.path.join(ROOT, "bench", "*.tvs"))):
        runs.append([path])
    return runs


def profile(exe, work, index, args):
    out = os.path.join(work, "callgrind.%d.out" % index)
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--dump-line=no",
                    "--callgrind-out-file=" + out, exe] + args,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return executed_addresses(out, os.path.basename(exe))


def pattern(section, origin):
    """The linker-script input pattern naming one input section."""
    if section != ".text":
        return "*(%s)" % section
    # A whole object's code: name the archive member.
    m = re.match(r"^(?:.*/)?([^/()]+)\(([^()]+)\)$", origin)
    if m:
        return "*%s:%s(.text)" % (m.group(1), m.group(2))
    # A start file: the executable links crtbeginS.o where the profiled one linked crtbegin.o.
    name = re.sub(r"^(crtbegin|crtend)[ST]?\.o$", r"\1*.o", os.path.basename(origin))
    name = re.sub(r"^[SM]?crt1\.o$", "crt1.o", name)
    return "*%s(.text)" % name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--output", default=os.path.join(ROOT, "cmake", "hot-text.ld"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        exe, mapfile = relink(os.path.abspath(args.build), work)
        sections = read_map(mapfile)
        starts = [s[0] for s in sections]
        runs = workloads()
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda ia: profile(exe, work, ia[0], ia[1]), enumerate(runs)))

    import bisect
    users = collections.Counter()
    first = {}
    for addresses in results:
        hit = set()
        for a in addresses:
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < sections[i][0] + sections[i][1]:
                hit.add(i)
        for i in hit:
            users[i] += 1
    if not users:
        print("no executed code found: was the build compiled with -ffunction-sections?", file=sys.stderr)
        return 1
    order = sorted(users, key=lambda i: (-users[i], sections[i][0]))
    lines = []
    seen = set()
    for i in order:
        if sections[i][2].startswith(".text.startup"):
            continue  # all of start-up's code is gathered by the pattern in front
        p = pattern(sections[i][2], sections[i][3])
        if p not in seen:
            seen.add(p)
            lines.append(p)
    total = sum(sections[i][1] for i in order)
    with open(args.output, "w") as f:
        f.write("/* Code a typical run executes and data it reads, gathered in front of the rest so\n"
                "   that a short run keeps little of the executable resident. Written by scripts/hot-text.py from\n"
                "   %d profiled runs (%d sections, %d KiB); stale names match nothing. */\n"
                % (len(runs), len(lines), total // 1024))
        f.write("SECTIONS\n{\n  %s :\n  {\n" % OUTPUT_SECTION)
        f.write("    *(.text.startup .text.startup.*)\n")
        for p in lines:
            f.write("    %s\n" % p)
        f.write("  }\n}\nINSERT BEFORE .text;\n\n")
        # The exit code runs at every exit: beside the start-up code, not past the cold code.
        f.write("SECTIONS\n{\n  .fini :\n  {\n    KEEP (*(SORT_NONE(.fini)))\n  }\n}\nINSERT AFTER .init;\n")
        f.write(RODATA_BLOCK)
    print("%s: %d sections, %d KiB" % (args.output, len(lines), total // 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
