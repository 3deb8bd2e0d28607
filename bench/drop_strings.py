def round_(n):
    texts = []
    for i in range(1, n + 1):
        texts.append("item " + str(i) + " of " + str(n))
    return len(texts[n - 1]) + len(texts[n // 2])


total = 0
for r in range(100):
    total += round_(30000)
print(total)
