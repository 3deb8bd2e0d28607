local a = {}
local x = 12345
for i = 1, 1000000 do
  x = (x * 1103515245 + 12345) % 2147483648
  a[i] = x
end
local t0 = os.clock()
table.sort(a)
local op_ms = math.floor((os.clock() - t0) * 1000)
print(a[1] .. " " .. a[500001] .. " " .. a[1000000])
print("op_ms " .. op_ms)
