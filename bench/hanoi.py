import sys

sys.setrecursionlimit(10000)


def move(pegs, tops, n, src_peg, to, via):
    if n == 0:
        return 0
    moves = move(pegs, tops, n - 1, src_peg, via, to)
    src = pegs[src_peg]
    dst = pegs[to]
    tops[src_peg] = tops[src_peg] - 1
    dst[tops[to]] = src[tops[src_peg]]
    tops[to] = tops[to] + 1
    return moves + 1 + move(pegs, tops, n - 1, via, to, src_peg)


disks = 20
checksum = 0
for rnd in range(1, 5):
    pegs = [[0] * disks for _ in range(3)]
    for i in range(disks):
        pegs[0][i] = disks - i
    tops = [disks, 0, 0]
    moves = move(pegs, tops, disks, 0, 2, 1)
    checksum = checksum + moves + pegs[2][0] * rnd + tops[2]
print(checksum)
