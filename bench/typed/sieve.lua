-- An integer array sieve, repeated: element reads and writes of an array.
local function sieve(n)
  local flags = {}
  for i = 0, n do flags[i] = 0 end
  local count = 0
  for i = 2, n do flags[i] = 1 end
  for p = 2, n do
    if flags[p] == 1 then
      count = count + 1
      for k = p * p, n, p do flags[k] = 0 end
    end
  end
  return count
end
local total = 0
for r = 1, 20 do total = total + sieve(1000000) end
print(string.format("%d", total))
