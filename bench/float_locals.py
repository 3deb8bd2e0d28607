def simulate(steps, a, b):
    x = 0.5
    y = 0.25
    s = 0.0
    for i in range(steps):
        x = a * x * (1.0 - x)
        y = b * y + 0.1 * x
        s = s + x * y
    return s


total = 0.0
for r in range(4):
    total = total + simulate(2500000, 3.7, 0.9)
print(int(total * 1000.0))
