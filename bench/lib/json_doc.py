import json, time
with open("doc.json", "rb") as f:
    text = f.read().decode()
t0 = time.perf_counter()
v = json.loads(text)
out = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
op_ms = int((time.perf_counter() - t0) * 1000)
print(len(text), len(out), v["count"])
print("op_ms", op_ms)
