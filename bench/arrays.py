def sieve(n):
    flags = [True] * (n + 1)
    count = 0
    for p in range(2, n + 1):
        if flags[p]:
            count += 1
            for k in range(p * p, n + 1, p):
                flags[k] = False
    return count

total = 0
for r in range(10):
    total += sieve(1000000)
print(total)
