import re, time
with open("access.log") as f:
    lines = f.read().splitlines()
pattern = re.compile(r'''^(\S+) \S+ (\S+) \[([^\]]+)\] "([A-Z]+) ([^ "]+) (HTTP/[0-9.]+)" (\d{3}) (\d+|-) "[^"]*" "([^"]*)"$''')
t0 = time.perf_counter()
matched = nbytes = 0
for line in lines:
    m = pattern.search(line)
    if m:
        matched += 1
        nbytes += len(m.group(0))
op_ms = int((time.perf_counter() - t0) * 1000)
print(matched, nbytes)
print("op_ms", op_ms)
