import time
t0 = time.perf_counter()
with open("big.txt", "rb") as f:
    data = f.read()
n = len(data)
data = None
with open("big.txt", "rb") as f:
    text = f.read().decode("latin-1")
op_ms = int((time.perf_counter() - t0) * 1000)
print(n, len(text))
print("op_ms", op_ms)
