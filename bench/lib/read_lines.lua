local t0 = os.clock()
local count, total = 0, 0
for line in io.lines() do
  count = count + 1
  total = total + #line
end
local op_ms = math.floor((os.clock() - t0) * 1000)
print(count .. " " .. total)
print("op_ms " .. op_ms)
