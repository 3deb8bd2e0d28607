local function permute(a, k, n)
  if k == n then
    return a[1] * 10 + a[n]
  end
  local total = 0
  for i = k, n - 1 do
    local t = a[k + 1]
    a[k + 1] = a[i + 1]
    a[i + 1] = t
    total = total + permute(a, k + 1, n)
    t = a[k + 1]
    a[k + 1] = a[i + 1]
    a[i + 1] = t
  end
  return total
end
local a = {}
for i = 0, 8 do a[i + 1] = i + 1 end
local total = 0
for r = 1, 3 do total = total + permute(a, 0, 9) end
print(total)
