local function round(n)
  local items = {}
  for i = 1, n do
    items[#items + 1] = {k = i, s = "o" .. tostring(i)}
  end
  return items[n].k + #items[math.floor(n / 2) + 1].s
end
local total = 0
for r = 1, 60 do
  total = total + round(30000)
end
print(total)
