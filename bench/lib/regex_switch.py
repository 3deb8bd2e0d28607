import re, time
with open("access.log") as f:
    lines = f.read().splitlines()
client = re.compile(r'^(\S+) ')
status = re.compile(r'" (\d{3}) (\d+|-) ')
t0 = time.perf_counter()
clients = failed = nbytes = 0
for line in lines:
    if client.search(line):
        clients += 1
    s = status.search(line)
    if s:
        if s.group(1) >= "400":
            failed += 1
        nbytes += len(s.group(2))
op_ms = int((time.perf_counter() - t0) * 1000)
print(clients, failed, nbytes)
print("op_ms", op_ms)
