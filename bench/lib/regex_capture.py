import re, time
with open("access.log") as f:
    lines = f.read().splitlines()
pattern = re.compile(r'''^(\S+) \S+ (\S+) \[([^\]]+)\] "([A-Z]+) ([^ "]+) (HTTP/[0-9.]+)" (\d{3}) (\d+|-) "[^"]*" "([^"]*)"$''')
t0 = time.perf_counter()
parsed = nbytes = 0
for line in lines:
    m = pattern.search(line)
    if m:
        g = m.group(0, 1, 2, 3, 4, 5, 6, 7, 8, 9)
        parsed += 1
        nbytes += len(g[5]) + len(g[9])
op_ms = int((time.perf_counter() - t0) * 1000)
print(parsed, nbytes)
print("op_ms", op_ms)
