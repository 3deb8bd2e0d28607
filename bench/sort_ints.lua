-- table.sort of 1,000,000 pseudo-random ints, three times over fresh data.
local check = 0
local x = 12345
for r = 1, 3 do
  local a = {}
  for i = 1, 1000000 do
    x = (x * 1103515245 + 12345) % 2147483648
    a[i] = x
  end
  table.sort(a)
  check = check + a[1] + a[500001] + a[1000000]
end
print(check)
