import re, time
with open("access.log") as f:
    lines = f.read().splitlines()
pattern = re.compile(r'''^(\S+) \S+ (\S+) \[([^\]]+)\] "([A-Z]+) ([^ "]+) (HTTP/[0-9.]+)" (\d{3}) (\d+|-) "[^"]*" "([^"]*)"$''')
t0 = time.perf_counter()
matched = 0
for line in lines:
    if pattern.search(line):
        matched += 1
op_ms = int((time.perf_counter() - t0) * 1000)
print(matched)
print("op_ms", op_ms)
