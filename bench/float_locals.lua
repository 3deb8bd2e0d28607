local function simulate(steps, a, b)
  local x = 0.5
  local y = 0.25
  local sum = 0.0
  for i = 0, steps - 1 do
    x = a * x * (1.0 - x)
    y = b * y + 0.1 * x
    sum = sum + x * y
  end
  return sum
end
local total = 0.0
for r = 1, 4 do
  total = total + simulate(2500000, 3.7, 0.9)
end
print(math.floor(total * 1000.0))
