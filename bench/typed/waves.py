# Math functions in an inner loop: a damped wave sampled over a grid.
from math import sqrt, sin, cos, exp, log, atan2


def sample(n):
    total = 0.0
    peak = 0.0
    for i in range(1, n + 1):
        t = i * 0.0001
        r = sqrt(t)
        w = sin(3.0 * t) * cos(0.5 * t) * exp(-0.1 * t)
        a = abs(w - 0.25 * r)
        peak = max(peak, a)
        total += a + log(1.0 + r) - atan2(w, 1.0 + t)
    return total + peak


print(int(sample(5000000) * 1000.0))
