local function round(n)
  local m = {}
  for i = 1, n do
    m["k" .. tostring(i)] = "v" .. tostring(i)
  end
  return #m["k" .. tostring(n)] + #m["k" .. tostring(math.floor(n / 2))]
end
local total = 0
for r = 1, 60 do
  total = total + round(30000)
end
print(total)
