import re, time
text = "a" * 100000
patterns = [r"a{0,300}x", r"a{0,360}x", r".{0,359}ERROR", r"\w{0,360}@", r"a{0,500}x"]
t0 = time.perf_counter()
answers = [re.search(p, text) is not None for p in patterns]
op_ms = int((time.perf_counter() - t0) * 1000)
print("[" + ", ".join("true" if a else "false" for a in answers) + "]")
print("op_ms", op_ms)
