-- Math functions in an inner loop: a damped wave sampled over a grid.
local sqrt, sin, cos, exp, abs, max, log, atan2 = math.sqrt, math.sin, math.cos, math.exp, math.abs, math.max, math.log, math.atan2 or math.atan
local function sample(n)
  local sum = 0.0
  local peak = 0.0
  for i = 1, n do
    local t = i * 0.0001
    local r = sqrt(t)
    local w = sin(3.0 * t) * cos(0.5 * t) * exp(-0.1 * t)
    local a = abs(w - 0.25 * r)
    peak = max(peak, a)
    sum = sum + a + log(1.0 + r) - atan2(w, 1.0 + t)
  end
  return sum + peak
end
print(string.format("%d", math.floor(sample(5000000) * 1000.0)))
