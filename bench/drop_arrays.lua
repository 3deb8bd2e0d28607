local function round(n)
  local rows = {}
  for i = 1, n do
    rows[#rows + 1] = {i, i * 2, "r" .. tostring(i)}
  end
  return rows[n][2] + #rows[math.floor(n / 2) + 1][3]
end
local total = 0
for r = 1, 60 do
  total = total + round(30000)
end
print(total)
