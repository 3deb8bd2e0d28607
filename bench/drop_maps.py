def round_(n):
    m = {}
    for i in range(1, n + 1):
        m["k" + str(i)] = "v" + str(i)
    return len(m["k" + str(n)]) + len(m["k" + str(n // 2)])


total = 0
for r in range(60):
    total += round_(30000)
print(total)
