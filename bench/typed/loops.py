# Nested integer loops: a mixing checksum over every pair of a range.
def mix(n):
    h = 0
    for i in range(n):
        for j in range(n):
            h = (h * 31 + (i ^ j) + (i & j)) & 1073741823
    return h


print(mix(10000))
