-- Class instances with float and int fields updated in a loop: particles bouncing in a box.
local Particle = {}
Particle.__index = Particle
function Particle.new()
  return setmetatable({x = 0.0, y = 0.0, vx = 0.0, vy = 0.0, bounces = 0, steps = 0}, Particle)
end
function Particle:move(dt)
  self.vy = self.vy - 9.81 * dt
  self.x = self.x + self.vx * dt
  self.y = self.y + self.vy * dt
  if self.y < 0.0 then
    self.y = -self.y
    self.vy = -self.vy * 0.95
    self.bounces = self.bounces + 1
  end
  if self.x < 0.0 or self.x > 10.0 then
    self.vx = -self.vx
    self.bounces = self.bounces + 1
  end
  self.steps = self.steps + 1
end
local function simulate(p, steps)
  for i = 1, steps do
    p:move(0.001)
  end
  return p.bounces
end
local p = Particle.new()
p.x = 1.0
p.y = 5.0
p.vx = 3.7
p.vy = 0.0
local b = simulate(p, 40000000)
print(string.format("%d %d %d %d", b, p.steps, math.floor(p.x * 1000.0), math.floor(p.y * 1000.0)))
