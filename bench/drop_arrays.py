def round_(n):
    rows = []
    for i in range(1, n + 1):
        rows.append([i, i * 2, "r" + str(i)])
    return rows[n - 1][1] + len(rows[n // 2][2])


total = 0
for r in range(60):
    total += round_(30000)
print(total)
