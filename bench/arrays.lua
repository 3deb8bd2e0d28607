local function sieve(n)
  local flags = {}
  for i = 0, n do flags[i] = true end
  local count = 0
  for p = 2, n do
    if flags[p] then
      count = count + 1
      for k = p * p, n, p do flags[k] = false end
    end
  end
  return count
end
local total = 0
for r = 1, 10 do total = total + sieve(1000000) end
print(total)
