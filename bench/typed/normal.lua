-- Float constants in a loop: the normal distribution's tail by the Zelen and Severo polynomial,
-- summed over a grid of points.
local exp = math.exp
local function tails(n)
  local sum = 0.0
  local step = 8.0 / n
  for i = 0, n - 1 do
    local x = -4.0 + (i + 0.5) * step
    local z = x < 0.0 and -x or x
    local t = 1.0 / (1.0 + 0.2316419 * z)
    local poly = t * (0.319381530 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))))
    local p = 0.3989422804014327 * exp(-0.5 * z * z) * poly
    if x > 0.0 then
      p = 1.0 - p
    end
    sum = sum + p * step
  end
  return sum
end
print(string.format("%d", math.floor(tails(20000000) * 1000000.0)))
