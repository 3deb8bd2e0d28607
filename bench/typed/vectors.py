# Methods calling methods: small vector objects normalised, scaled and combined in a loop.
from math import sqrt


class Vec3:
    __slots__ = ("x", "y", "z")

    def __init__(self):
        self.x = self.y = self.z = 0.0

    def set(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def dot(self, o):
        return self.x * o.x + self.y * o.y + self.z * o.z

    def norm(self):
        return sqrt(self.x * self.x + self.y * self.y + self.z * self.z)

    def scale(self, k):
        self.x *= k
        self.y *= k
        self.z *= k

    def normalize(self):
        l = self.norm()
        if l > 0.0:
            self.scale(1.0 / l)

    def add_scaled(self, o, k):
        self.x += o.x * k
        self.y += o.y * k
        self.z += o.z * k

    def cross(self, a, b):
        self.set(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x)


def spin(a, b, c, n):
    acc = 0.0
    for _ in range(n):
        c.cross(a, b)
        c.normalize()
        a.add_scaled(c, 0.01)
        a.normalize()
        b.add_scaled(a, -0.02)
        b.normalize()
        acc += a.dot(b)
    return acc


a, b, c = Vec3(), Vec3(), Vec3()
a.set(1.0, 0.0, 0.0)
b.set(0.0, 1.0, 0.5)
acc = spin(a, b, c, 5000000)
print(int(acc * 1000.0), int(a.x * 1000000.0), int(b.y * 1000000.0))
