# Recursive integer calls: a function calling itself twice per level.
import sys
sys.setrecursionlimit(10000)


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


print(fib(35))
