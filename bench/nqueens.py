def place(row, n, cols, diag1, diag2):
    if row == n:
        return 1
    count = 0
    for c in range(n):
        d1 = row + c
        d2 = row - c + n - 1
        if not cols[c] and not diag1[d1] and not diag2[d2]:
            cols[c] = True
            diag1[d1] = True
            diag2[d2] = True
            count = count + place(row + 1, n, cols, diag1, diag2)
            cols[c] = False
            diag1[d1] = False
            diag2[d2] = False
    return count


n = 10
total = 0
for rnd in range(1, 9):
    cols = [False] * (2 * n)
    diag1 = [False] * (2 * n)
    diag2 = [False] * (2 * n)
    total = total + place(0, n, cols, diag1, diag2)
print(total)
