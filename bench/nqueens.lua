local function place(row, n, cols, diag1, diag2)
  if row == n then return 1 end
  local count = 0
  for c = 0, n - 1 do
    local d1 = row + c
    local d2 = row - c + n - 1
    if not cols[c] and not diag1[d1] and not diag2[d2] then
      cols[c] = true
      diag1[d1] = true
      diag2[d2] = true
      count = count + place(row + 1, n, cols, diag1, diag2)
      cols[c] = false
      diag1[d1] = false
      diag2[d2] = false
    end
  end
  return count
end

local n = 10
local total = 0
for round = 1, 8 do
  local cols, diag1, diag2 = {}, {}, {}
  for i = 0, 2 * n - 1 do
    cols[i] = false
    diag1[i] = false
    diag2[i] = false
  end
  total = total + place(0, n, cols, diag1, diag2)
end
print(total)
