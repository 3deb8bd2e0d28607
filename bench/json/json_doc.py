"""JSON reading and writing of a 20 MB document of mixed records, against Python's json module.

    python3 bench/json/json_doc.py [--tarvikvm build/tarvikvm]

Generates the document (deterministic), times json.loads + json.dumps on it, then times
bench/json/json_parse_write.tvs (which reads the document from standard input, parses it and writes
it back) against bench/json/json_read_only.tvs (which only reads it), and prints the ratio of the
parse-and-write part to Python's."""
import argparse
import json
import os
import random
import subprocess
import sys
import time
rng = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "épsilon", "zeta", "ëta", "theta", "iota", "kappa", "quote\"d", "tab\there", "日本"]
def rec(i):
    return {
        "id": i,
        "name": rng.choice(words) + str(rng.randint(0, 99999)),
        "active": rng.random() < 0.5,
        "score": round(rng.uniform(-1000, 1000), rng.randint(0, 6)),
        "ratio": rng.random(),
        "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
        "pos": {"x": rng.randint(-10**6, 10**6), "y": rng.uniform(-1, 1), "z": None},
        "history": [{"t": rng.randint(0, 2**40), "v": rng.uniform(0, 100)} for _ in range(rng.randint(0, 4))],
        "note": None if rng.random() < 0.3 else "".join(rng.choice("abcdefghij \\/") for _ in range(rng.randint(5, 40))),
    }
doc = []
size = 0
i = 0
while size < 20 * 1024 * 1024:
    r = rec(i)
    doc.append(r)
    size += len(json.dumps(r, ensure_ascii=False)) + 1
    i += 1
text = json.dumps({"records": doc, "count": len(doc)}, ensure_ascii=False) + "\n"

HERE = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("--tarvikvm", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "tarvikvm"))
parser.add_argument("--runs", type=int, default=3)
args = parser.parse_args()


def best(f):
    return min(f() for _ in range(args.runs))


def python_time():
    t0 = time.perf_counter()
    v = json.loads(text)
    json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    return time.perf_counter() - t0


def run(script):
    t0 = time.perf_counter()
    subprocess.run([args.tarvikvm, os.path.join(HERE, script)], input=text.encode(), stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


py = best(python_time)
full = best(lambda: run("json_parse_write.tvs"))
base = best(lambda: run("json_read_only.tvs"))
print("document %.1f MB" % (len(text.encode()) / 1e6))
print("python json loads+dumps  %.3f s" % py)
print("tarvikvm parse+write     %.3f s (%.3f s run, %.3f s of it reading the line)" % (full - base, full, base))
print("ratio tarvikvm / python  %.2f" % ((full - base) / py))
