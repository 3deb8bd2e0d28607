def round_(n):
    items = []
    for i in range(1, n + 1):
        items.append({"k": i, "s": "o" + str(i)})
    return items[n - 1]["k"] + len(items[n // 2]["s"])


total = 0
for r in range(60):
    total += round_(30000)
print(total)
