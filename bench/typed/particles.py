# Class instances with float and int fields updated in a loop: particles bouncing in a box.
class Particle:
    __slots__ = ("x", "y", "vx", "vy", "bounces", "steps")

    def __init__(self):
        self.x = self.y = self.vx = self.vy = 0.0
        self.bounces = 0
        self.steps = 0

    def move(self, dt):
        self.vy = self.vy - 9.81 * dt
        self.x = self.x + self.vx * dt
        self.y = self.y + self.vy * dt
        if self.y < 0.0:
            self.y = -self.y
            self.vy = -self.vy * 0.95
            self.bounces += 1
        if self.x < 0.0 or self.x > 10.0:
            self.vx = -self.vx
            self.bounces += 1
        self.steps += 1


def simulate(p, steps):
    for _ in range(steps):
        p.move(0.001)
    return p.bounces


p = Particle()
p.x, p.y, p.vx, p.vy = 1.0, 5.0, 3.7, 0.0
b = simulate(p, 40000000)
print(b, p.steps, int(p.x * 1000.0), int(p.y * 1000.0))
