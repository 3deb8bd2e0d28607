# Float arrays: a matrix product and dot products over lists of floats.
def fill(a, n, seed):
    for i in range(n * n):
        a[i] = (i % 7 + seed) / (i % 5 + 1.0)
    return n * n


def multiply(a, b, c, n):
    for i in range(n):
        for j in range(n):
            s = 0.0
            for k in range(n):
                s += a[i * n + k] * b[k * n + j]
            c[i * n + j] = s
    return n


def dot(a, b, count):
    s = 0.0
    for i in range(count):
        s += a[i] * b[i]
    return s


n = 450
a = [0.0] * (n * n)
b = [0.0] * (n * n)
c = [0.0] * (n * n)
fill(a, n, 1.0)
fill(b, n, 2.0)
multiply(a, b, c, n)
print(int(dot(c, a, n * n) / 1000.0))
