-- Methods calling methods: small vector objects normalised, scaled and combined in a loop.
local sqrt = math.sqrt
local Vec3 = {}
Vec3.__index = Vec3
function Vec3.new()
  return setmetatable({x = 0.0, y = 0.0, z = 0.0}, Vec3)
end
function Vec3:set(x, y, z)
  self.x = x
  self.y = y
  self.z = z
end
function Vec3:dot(o)
  return self.x * o.x + self.y * o.y + self.z * o.z
end
function Vec3:norm()
  return sqrt(self.x * self.x + self.y * self.y + self.z * self.z)
end
function Vec3:scale(k)
  self.x = self.x * k
  self.y = self.y * k
  self.z = self.z * k
end
function Vec3:normalize()
  local l = self:norm()
  if l > 0.0 then
    self:scale(1.0 / l)
  end
end
function Vec3:addScaled(o, k)
  self.x = self.x + o.x * k
  self.y = self.y + o.y * k
  self.z = self.z + o.z * k
end
function Vec3:cross(a, b)
  self:set(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x)
end
local function spin(a, b, c, n)
  local acc = 0.0
  for i = 1, n do
    c:cross(a, b)
    c:normalize()
    a:addScaled(c, 0.01)
    a:normalize()
    b:addScaled(a, -0.02)
    b:normalize()
    acc = acc + a:dot(b)
  end
  return acc
end
local a, b, c = Vec3.new(), Vec3.new(), Vec3.new()
a:set(1.0, 0.0, 0.0)
b:set(0.0, 1.0, 0.5)
local acc = spin(a, b, c, 5000000)
local function trunc(v) if v < 0 then return math.ceil(v) end return math.floor(v) end
print(string.format("%d %d %d", trunc(acc * 1000.0), trunc(a.x * 1000000.0), trunc(b.y * 1000000.0)))
