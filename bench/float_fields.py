class Particle:
    def __init__(self, x, y, vx, vy):
        self.x = x
        self.y = y
        self.vx = vx
        self.vy = vy


def step(ps, n, dt):
    for i in range(n):
        p = ps[i]
        p.vx = p.vx - p.x * dt
        p.vy = p.vy - p.y * dt
        p.x = p.x + p.vx * dt
        p.y = p.y + p.vy * dt


n = 100
ps = [Particle(i * 0.01, 1.0 - i * 0.01, 0.5, -0.25) for i in range(n)]
for s in range(30000):
    step(ps, n, 0.001)
e = 0.0
for i in range(n):
    p = ps[i]
    e = e + p.x * p.x + p.y * p.y + p.vx * p.vx + p.vy * p.vy
print(int(e * 1000000.0))
