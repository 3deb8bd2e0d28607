def permute(a, k, n):
    if k == n:
        return a[0] * 10 + a[n - 1]
    total = 0
    for i in range(k, n):
        t = a[k]
        a[k] = a[i]
        a[i] = t
        total = total + permute(a, k + 1, n)
        t = a[k]
        a[k] = a[i]
        a[i] = t
    return total


a = [i + 1 for i in range(9)]
total = 0
for r in range(3):
    total = total + permute(a, 0, 9)
print(total)
