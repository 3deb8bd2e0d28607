# An integer array sieve, repeated: element reads and writes of a list.
def sieve(n):
    flags = [0] * (n + 1)
    count = 0
    for i in range(2, n + 1):
        flags[i] = 1
    for p in range(2, n + 1):
        if flags[p] == 1:
            count += 1
            for k in range(p * p, n + 1, p):
                flags[k] = 0
    return count


print(sum(sieve(1000000) for _ in range(20)))
