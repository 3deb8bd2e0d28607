local Particle = {}
Particle.__index = Particle
function Particle.new(x, y, vx, vy)
  return setmetatable({x = x, y = y, vx = vx, vy = vy}, Particle)
end
local function step(ps, n, dt)
  for i = 1, n do
    local p = ps[i]
    p.vx = p.vx - p.x * dt
    p.vy = p.vy - p.y * dt
    p.x = p.x + p.vx * dt
    p.y = p.y + p.vy * dt
  end
end
local n = 100
local ps = {}
for i = 0, n - 1 do
  ps[i + 1] = Particle.new(i * 0.01, 1.0 - i * 0.01, 0.5, -0.25)
end
for s = 0, 29999 do
  step(ps, n, 0.001)
end
local e = 0.0
for i = 1, n do
  local p = ps[i]
  e = e + p.x * p.x + p.y * p.y + p.vx * p.vx + p.vy * p.vy
end
print(math.floor(e * 1000000.0))
