# list.sort of 1,000,000 pseudo-random ints, three times over fresh data.
check = 0
x = 12345
for r in range(3):
    a = []
    for i in range(1000000):
        x = (x * 1103515245 + 12345) % 2147483648
        a.append(x)
    a.sort()
    check += a[0] + a[500000] + a[999999]
print(check)
