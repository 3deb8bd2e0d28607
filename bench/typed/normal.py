# Float constants in a loop: the normal distribution's tail by the Zelen and Severo polynomial,
# summed over a grid of points.
from math import exp


def tails(n):
    total = 0.0
    step = 8.0 / n
    for i in range(n):
        x = -4.0 + (i + 0.5) * step
        z = -x if x < 0.0 else x
        t = 1.0 / (1.0 + 0.2316419 * z)
        poly = t * (0.319381530 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))))
        p = 0.3989422804014327 * exp(-0.5 * z * z) * poly
        if x > 0.0:
            p = 1.0 - p
        total += p * step
    return total


print(int(tails(20000000) * 1000000.0))
