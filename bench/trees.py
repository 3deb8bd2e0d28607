class Node:
    def __init__(self, left, right):
        self.left = left
        self.right = right


def make(depth):
    if depth == 0:
        return Node(None, None)
    return Node(make(depth - 1), make(depth - 1))


def check(node):
    if node.left is None:
        return 1
    return 1 + check(node.left) + check(node.right)


long_lived = make(14)
total = 0
for d in range(4, 15, 2):
    rounds = 1 << (14 - d + 2)
    for i in range(rounds):
        total = total + check(make(d))
print(total + check(long_lived))
