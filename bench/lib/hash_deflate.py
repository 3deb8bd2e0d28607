import hashlib, time, zlib
with open("data.bin", "rb") as f:
    data = f.read()
t0 = time.perf_counter()
digest = hashlib.sha256(data).hexdigest()
packed = zlib.compress(data, 6)
back = zlib.decompress(packed)
op_ms = int((time.perf_counter() - t0) * 1000)
print(digest, len(back))
print("op_ms", op_ms)
