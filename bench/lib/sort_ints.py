import sys, time
a = []
x = 12345
for i in range(1000000):
    x = (x * 1103515245 + 12345) % 2147483648
    a.append(x)
t0 = time.perf_counter()
a.sort()
op_ms = int((time.perf_counter() - t0) * 1000)
print(a[0], a[500000], a[999999])
print("op_ms", op_ms)
