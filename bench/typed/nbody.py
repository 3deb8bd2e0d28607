# Float fields of class instances: five bodies under mutual gravity.
from math import sqrt


class Body:
    __slots__ = ("x", "y", "z", "vx", "vy", "vz", "mass")

    def __init__(self, x, y, z, vx, vy, vz, mass):
        self.x, self.y, self.z = x, y, z
        self.vx, self.vy, self.vz = vx, vy, vz
        self.mass = mass


def pull(a, b):
    dx = a.x - b.x
    dy = a.y - b.y
    dz = a.z - b.z
    d2 = dx * dx + dy * dy + dz * dz
    mag = 0.01 / (d2 * sqrt(d2))
    bm = b.mass * mag
    a.vx = a.vx - dx * bm
    a.vy = a.vy - dy * bm
    a.vz = a.vz - dz * bm
    am = a.mass * mag
    b.vx = b.vx + dx * am
    b.vy = b.vy + dy * am
    b.vz = b.vz + dz * am


def drift(a):
    a.x = a.x + 0.01 * a.vx
    a.y = a.y + 0.01 * a.vy
    a.z = a.z + 0.01 * a.vz


def advance(bodies, steps):
    b0, b1, b2, b3, b4 = bodies
    for _ in range(steps):
        pull(b0, b1); pull(b0, b2); pull(b0, b3); pull(b0, b4)
        pull(b1, b2); pull(b1, b3); pull(b1, b4)
        pull(b2, b3); pull(b2, b4); pull(b3, b4)
        drift(b0); drift(b1); drift(b2); drift(b3); drift(b4)


def kinetic(a):
    return 0.5 * a.mass * (a.vx * a.vx + a.vy * a.vy + a.vz * a.vz)


def potential(a, b):
    dx = a.x - b.x
    dy = a.y - b.y
    dz = a.z - b.z
    return a.mass * b.mass / sqrt(dx * dx + dy * dy + dz * dz)


def energy(bodies):
    b0, b1, b2, b3, b4 = bodies
    e = kinetic(b0) + kinetic(b1) + kinetic(b2) + kinetic(b3) + kinetic(b4)
    e = e - potential(b0, b1) - potential(b0, b2) - potential(b0, b3) - potential(b0, b4)
    e = e - potential(b1, b2) - potential(b1, b3) - potential(b1, b4)
    e = e - potential(b2, b3) - potential(b2, b4) - potential(b3, b4)
    return e


bodies = [Body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 39.5),
          Body(4.8, -1.2, -0.1, 0.6, 2.8, -0.02, 0.037),
          Body(8.3, 4.1, -0.4, -1.0, 1.8, 0.008, 0.011),
          Body(12.9, -15.1, -0.2, 1.08, 0.86, -0.01, 0.0017),
          Body(15.4, -25.9, 0.18, 0.98, 0.59, -0.03, 0.002)]
e0 = energy(bodies)
advance(bodies, 1000000)
e1 = energy(bodies)
print(int(-e0 * 1000000000.0), int(-e1 * 1000000000.0))
