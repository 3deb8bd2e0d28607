local function round(n)
  local texts = {}
  for i = 1, n do
    texts[#texts + 1] = "item " .. tostring(i) .. " of " .. tostring(n)
  end
  return #texts[n] + #texts[math.floor(n / 2) + 1]
end
local total = 0
for r = 1, 100 do
  total = total + round(30000)
end
print(total)
