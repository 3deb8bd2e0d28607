local function allowed(g, pos, v)
  local row = pos - pos % 9
  local col = pos % 9
  for i = 0, 8 do
    if g[row + i] == v or g[col + 9 * i] == v then
      return false
    end
  end
  local br = row - (row // 9) % 3 * 9
  local bc = col - col % 3
  for r = 0, 2 do
    for c = 0, 2 do
      if g[br + 9 * r + bc + c] == v then
        return false
      end
    end
  end
  return true
end
local function solve(g, pos)
  while pos < 81 and g[pos] ~= 0 do
    pos = pos + 1
  end
  if pos == 81 then
    return true
  end
  for v = 1, 9 do
    if allowed(g, pos, v) then
      g[pos] = v
      if solve(g, pos + 1) then
        return true
      end
      g[pos] = 0
    end
  end
  return false
end
local puzzle = "100920000524010000000000070050008102000000000402700090060000000000030945000071006"
local check = 0
for r = 1, 2 do
  local g = {}
  for i = 0, 80 do
    g[i] = tonumber(puzzle:sub(i + 1, i + 1))
  end
  solve(g, 0)
  for i = 0, 80 do
    check = check * 7 % 1000000007 + g[i]
  end
end
print(check)
