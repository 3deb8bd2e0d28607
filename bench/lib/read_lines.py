import sys, time
t0 = time.perf_counter()
count = 0
total = 0
for line in sys.stdin.buffer:
    count += 1
    total += len(line.rstrip(b"\r\n"))
op_ms = int((time.perf_counter() - t0) * 1000)
print(count, total)
print("op_ms", op_ms)
