#!/usr/bin/env python3
"""A copy never opens a FIFO that takes its destination's place after the copy looked at it:
while other processes keep renaming a plain file, a FIFO without a reader and a FIFO with a
reader over the destination in turn, the program copies onto it thousands of times with
File.Copy, File.CopyAsync and Directory.Copy. Every copy ends (the run's time limit turns a
copy stuck in the open of a FIFO into a failure of this test) and gives true or nil (false for
Directory.Copy); no byte reaches a FIFO's reader. File.Move across file systems (from
/dev/shm when that is another file system) is raced the same way by a FIFO that appears and
disappears at its destination: it gives true or false, never blocks, and never removes the
FIFO it did not make.
Usage: copy_destination_race.py TARVIKVM"""
import errno
import os
import subprocess
import sys
import tempfile
import multiprocessing

vm = sys.argv[1]
COPIES = 3000
ROUNDS = 300

PROGRAM = r'''
fn tally(counts, v) {
    if (v == true) { counts[0] += 1; } else if (v == nil) { counts[1] += 1; }
    else if (v == false) { counts[2] += 1; } else { counts[3] += 1; }
}

fn report(label, counts) {
    Console.WriteLine(label, " true: ", counts[0]);
    Console.WriteLine(label, " nil: ", counts[1]);
    Console.WriteLine(label, " false: ", counts[2]);
    Console.WriteLine(label, " other: ", counts[3]);
}

fn async Main() {
    let d = Os.Args()[0];
    let cross = Os.Args()[1];
    let copies = Convert.ParseInt(Os.Args()[2]);
    let rounds = Convert.ParseInt(Os.Args()[3]);
    let counts = [0, 0, 0, 0];
    iter (i from 1 to copies) { tally(counts, File.Copy(d + "/source.txt", d + "/racedst")); }
    report("File.Copy", counts);
    counts = [0, 0, 0, 0];
    iter (i from 1 to rounds) { tally(counts, await File.CopyAsync(d + "/source.txt", d + "/racedst")); }
    report("File.CopyAsync", counts);
    counts = [0, 0, 0, 0];
    iter (i from 1 to rounds) { tally(counts, Directory.Copy(d + "/tree", d + "/treecopy")); }
    report("Directory.Copy", counts);
    if (cross != "") {
        counts = [0, 0, 0, 0];
        iter (i from 1 to rounds) {
            File.WriteText(cross + "/moving.txt", "moving");
            tally(counts, File.Move(cross + "/moving.txt", d + "/movedst"));
        }
        File.Delete(cross + "/moving.txt");
        report("File.Move", counts);
    }
    return 0;
}
'''

failures = []


class Notes:
    """Counters the racing processes share with this one."""

    def __init__(self):
        self.reader_bytes = multiprocessing.Value("q", 0)
        self.swaps = multiprocessing.Value("q", 0)
        self.fifo_removed = multiprocessing.Value("q", 0)
        self.move_rounds = multiprocessing.Value("q", 0)
        self.errors = multiprocessing.Queue()


def add(counter, n=1):
    with counter.get_lock():
        counter.value += n


def swap_over(stop, notes, d, target):
    """Renames a plain file, a FIFO and a FIFO with an open reader over target, in turn."""
    tmp = os.path.join(d, "swap.tmp")
    reader = None
    kind = 0
    try:
        while not stop.is_set():
            new_reader = None
            if kind == 0:
                with open(tmp, "wb") as f:
                    f.write(b"plain")
            else:
                os.mkfifo(tmp)
                if kind == 2:
                    new_reader = os.open(tmp, os.O_RDONLY | os.O_NONBLOCK)
            os.rename(tmp, target)
            add(notes.swaps)
            if reader is not None:
                take_reader(notes, reader)
            reader = new_reader
            kind = (kind + 1) % 3
    finally:
        if reader is not None:
            take_reader(notes, reader)


def take_reader(notes, fd):
    try:
        while True:
            data = os.read(fd, 65536)
            if not data:
                break
            add(notes.reader_bytes, len(data))
    except BlockingIOError:
        pass
    os.close(fd)


def fifo_in_and_out(stop, notes, target):
    """Makes a FIFO at target and removes it again, leaving the path empty in between."""
    while not stop.is_set():
        try:
            os.mkfifo(target)
        except FileExistsError:
            # The move put its file there: take it away so that the next one can come.
            os.unlink(target)
            continue
        add(notes.move_rounds)
        try:
            os.unlink(target)
        except FileNotFoundError:
            add(notes.fifo_removed)


def race(target, stop, notes, *args):
    try:
        target(stop, notes, *args)
    except Exception as e:  # reported, not hidden in the process
        notes.errors.put(f"racer {target.__name__}: {e!r}")


with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "source.txt"), "wb") as f:
        f.write(b"source bytes\n" * 1000)
    os.makedirs(os.path.join(d, "tree"))
    os.makedirs(os.path.join(d, "treecopy"))
    with open(os.path.join(d, "tree", "f.txt"), "wb") as f:
        f.write(b"tree file\n")
    cross = ""
    shm = None
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(d).st_dev:
        shm = tempfile.TemporaryDirectory(dir="/dev/shm")
        cross = shm.name
    program = os.path.join(d, "race.tvs")
    with open(program, "w") as f:
        f.write(PROGRAM)
    stop = multiprocessing.Event()
    notes = Notes()
    racers = [multiprocessing.Process(target=race, args=(swap_over, stop, notes, d, os.path.join(d, "racedst"))),
              multiprocessing.Process(target=race, args=(swap_over, stop, notes, os.path.join(d, "treecopy"),
                                                         os.path.join(d, "treecopy", "f.txt")))]
    if cross:
        racers.append(multiprocessing.Process(target=race, args=(fifo_in_and_out, stop, notes,
                                                                 os.path.join(d, "movedst"))))
    for r in racers:
        r.start()
    try:
        p = subprocess.run([vm, program, d, cross, str(COPIES), str(ROUNDS)], capture_output=True,
                           text=True, timeout=240, stdin=subprocess.DEVNULL)
        lines = p.stdout.splitlines()
        if p.returncode != 0:
            failures.append(f"status {p.returncode}, stderr {p.stderr!r}")
    except subprocess.TimeoutExpired:
        lines = []
        failures.append("a copy blocked: still running after 240 s")
    stop.set()
    for r in racers:
        r.join(30)
        if r.is_alive():
            r.kill()
    while not notes.errors.empty():
        failures.append(notes.errors.get())
    if shm is not None:
        shm.cleanup()

allowed = {"File.Copy": ({"true", "nil"}, COPIES), "File.CopyAsync": ({"true", "nil"}, ROUNDS),
           "Directory.Copy": ({"true", "false"}, ROUNDS)}
if cross:
    allowed["File.Move"] = ({"true", "false"}, ROUNDS)
totals = {}
seen = []
for line in lines:
    head, _, count = line.partition(": ")
    label, _, value = head.rpartition(" ")
    if label not in allowed:
        failures.append(f"unexpected line {line!r}")
        continue
    if value not in allowed[label][0] and count != "0":
        failures.append(f"{label} gave {value} {count} times")
    totals[label] = totals.get(label, 0) + int(count)
    if count != "0":
        seen.append(f"{label} {value} {count}")
for label, (_, want) in allowed.items():
    if totals.get(label) != want:
        failures.append(f"{label}: {totals.get(label)} results of {want} calls")
if notes.reader_bytes.value != 0:
    failures.append(f"{notes.reader_bytes.value} bytes were written into a FIFO")
if notes.fifo_removed.value != 0:
    failures.append(f"File.Move removed a FIFO it did not make {notes.fifo_removed.value} times")
if notes.swaps.value == 0:
    failures.append("the racer never swapped the destination")

if failures:
    failures.append(f"output: {lines!r}")
    print("\n".join(failures))
    sys.exit(1)
print(f"copy destination race checks passed ({notes.swaps.value} swaps, "
      f"{notes.move_rounds.value} FIFOs at the move's destination; move tested: {bool(cross)}; "
      + ", ".join(seen) + ")")
