def allowed(g, pos, v):
    row = pos - pos % 9
    col = pos % 9
    for i in range(9):
        if g[row + i] == v or g[col + 9 * i] == v:
            return False
    br = row - (row // 9) % 3 * 9
    bc = col - col % 3
    for r in range(3):
        for c in range(3):
            if g[br + 9 * r + bc + c] == v:
                return False
    return True


def solve(g, pos):
    while pos < 81 and g[pos] != 0:
        pos = pos + 1
    if pos == 81:
        return True
    for v in range(1, 10):
        if allowed(g, pos, v):
            g[pos] = v
            if solve(g, pos + 1):
                return True
            g[pos] = 0
    return False


puzzle = "100920000524010000000000070050008102000000000402700090060000000000030945000071006"
check = 0
for r in range(2):
    g = [int(ch) for ch in puzzle]
    solve(g, 0)
    for i in range(81):
        check = check * 7 % 1000000007 + g[i]
print(check)
