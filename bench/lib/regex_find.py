import re, time
with open("text.txt", "rb") as f:
    text = f.read().decode()
t0 = time.perf_counter()
found = re.findall(r"qu[a-z]+", text)
op_ms = int((time.perf_counter() - t0) * 1000)
print(len(found), found[-1])
print("op_ms", op_ms)
