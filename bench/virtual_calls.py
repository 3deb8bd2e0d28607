class Shape:
    def __init__(self, w, h):
        self.w = w
        self.h = h

    def area(self):
        return 0


class Rect(Shape):
    def area(self):
        return self.w * self.h


class Square(Shape):
    def __init__(self, s):
        super().__init__(s, s)

    def area(self):
        return self.w * self.w


class Triangle(Shape):
    def area(self):
        return self.w * self.h // 2


shapes = []
for i in range(30):
    k = i % 3
    if k == 0:
        shapes.append(Rect(i + 1, i + 2))
    elif k == 1:
        shapes.append(Square(i + 1))
    else:
        shapes.append(Triangle(i + 3, i + 1))
total = 0
for r in range(200000):
    for i in range(30):
        total = total + shapes[i].area()
print(total)
