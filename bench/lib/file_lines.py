import time
t0 = time.perf_counter()
count = total = 0
with open("lines.txt", "rb") as f:
    for line in f:
        count += 1
        total += len(line.rstrip(b"\r\n"))
with open("lines.txt", "rb") as f:
    lines = [line.rstrip(b"\r\n") for line in f]
all_bytes = sum(len(line) for line in lines)
op_ms = int((time.perf_counter() - t0) * 1000)
print(count, total)
print(len(lines), all_bytes)
print("op_ms", op_ms)
