import time
with open("text.txt", "rb") as f:
    text = f.read().decode()
t0 = time.perf_counter()
replaced = text.replace("the", "(the)")
parts = replaced.split(" ")
op_ms = int((time.perf_counter() - t0) * 1000)
print(len(replaced), len(parts))
print("op_ms", op_ms)
