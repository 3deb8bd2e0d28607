-- Float fields of objects: five bodies under mutual gravity.
local sqrt = math.sqrt
local function body(x, y, z, vx, vy, vz, mass)
  return {x = x, y = y, z = z, vx = vx, vy = vy, vz = vz, mass = mass}
end
local function pull(a, b)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  local d2 = dx * dx + dy * dy + dz * dz
  local mag = 0.01 / (d2 * sqrt(d2))
  local bm = b.mass * mag
  a.vx = a.vx - dx * bm
  a.vy = a.vy - dy * bm
  a.vz = a.vz - dz * bm
  local am = a.mass * mag
  b.vx = b.vx + dx * am
  b.vy = b.vy + dy * am
  b.vz = b.vz + dz * am
  return 0
end
local function drift(a)
  a.x = a.x + 0.01 * a.vx
  a.y = a.y + 0.01 * a.vy
  a.z = a.z + 0.01 * a.vz
  return 0
end
local function advance(b0, b1, b2, b3, b4, steps)
  for s = 1, steps do
    pull(b0, b1) pull(b0, b2) pull(b0, b3) pull(b0, b4)
    pull(b1, b2) pull(b1, b3) pull(b1, b4)
    pull(b2, b3) pull(b2, b4) pull(b3, b4)
    drift(b0) drift(b1) drift(b2) drift(b3) drift(b4)
  end
  return steps
end
local function kinetic(a)
  return 0.5 * a.mass * (a.vx * a.vx + a.vy * a.vy + a.vz * a.vz)
end
local function potential(a, b)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  return a.mass * b.mass / sqrt(dx * dx + dy * dy + dz * dz)
end
local function energy(b0, b1, b2, b3, b4)
  local e = kinetic(b0) + kinetic(b1) + kinetic(b2) + kinetic(b3) + kinetic(b4)
  e = e - potential(b0, b1) - potential(b0, b2) - potential(b0, b3) - potential(b0, b4)
  e = e - potential(b1, b2) - potential(b1, b3) - potential(b1, b4)
  e = e - potential(b2, b3) - potential(b2, b4) - potential(b3, b4)
  return e
end
local b0 = body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 39.5)
local b1 = body(4.8, -1.2, -0.1, 0.6, 2.8, -0.02, 0.037)
local b2 = body(8.3, 4.1, -0.4, -1.0, 1.8, 0.008, 0.011)
local b3 = body(12.9, -15.1, -0.2, 1.08, 0.86, -0.01, 0.0017)
local b4 = body(15.4, -25.9, 0.18, 0.98, 0.59, -0.03, 0.002)
local e0 = energy(b0, b1, b2, b3, b4)
advance(b0, b1, b2, b3, b4, 1000000)
local e1 = energy(b0, b1, b2, b3, b4)
print(string.format("%d %d", math.floor(-e0 * 1000000000.0), math.floor(-e1 * 1000000000.0)))
