import re, time
patterns = ["key%d=(\\d+);" % i for i in range(256)]
texts = ["a=1;key%d=%d;z=2;" % (i, i * 7) for i in range(256)]
t0 = time.perf_counter()
found = 0
total = 0
for _ in range(1563):
    for i in range(256):
        m = re.search(patterns[i], texts[i])
        if m is not None:
            found += 1
            total += int(m.group(1))
op_ms = int((time.perf_counter() - t0) * 1000)
print(found, total)
print("op_ms", op_ms)
