-- Float arrays: a matrix product and dot products over arrays of floats.
local function fill(a, n, seed)
  for i = 0, n * n - 1 do a[i] = (i % 7 + seed) / (i % 5 + 1.0) end
  return n * n
end
local function multiply(a, b, c, n)
  for i = 0, n - 1 do
    for j = 0, n - 1 do
      local s = 0.0
      for k = 0, n - 1 do s = s + a[i * n + k] * b[k * n + j] end
      c[i * n + j] = s
    end
  end
  return n
end
local function dot(a, b, count)
  local s = 0.0
  for i = 0, count - 1 do s = s + a[i] * b[i] end
  return s
end
local n = 450
local a, b, c = {}, {}, {}
for i = 0, n * n - 1 do a[i], b[i], c[i] = 0.0, 0.0, 0.0 end
fill(a, n, 1.0)
fill(b, n, 2.0)
multiply(a, b, c, n)
local d = dot(c, a, n * n)
print(string.format("%d", math.floor(d / 1000.0)))
