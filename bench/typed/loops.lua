-- Nested integer loops: a mixing checksum over every pair of a range.
local band, bxor = nil, nil
if bit then band, bxor = bit.band, bit.bxor end
local function mix(n)
  local h = 0
  for i = 0, n - 1 do
    for j = 0, n - 1 do
      h = h * 31 + bxor(i, j) + band(i, j)
      h = band(h, 1073741823)
    end
  end
  return h
end
if not bit then
  mix = load([[
    local n = ...
    local h = 0
    for i = 0, n - 1 do
      for j = 0, n - 1 do
        h = (h * 31 + (i ~ j) + (i & j)) & 1073741823
      end
    end
    return h
  ]])
end
print(string.format("%d", mix(10000)))
