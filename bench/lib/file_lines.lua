local t0 = os.clock()
local count, total = 0, 0
for line in io.lines("lines.txt") do
  count = count + 1
  total = total + #line
end
local lines = {}
for line in io.lines("lines.txt") do
  lines[#lines + 1] = line
end
local all = 0
for i = 1, #lines do
  all = all + #lines[i]
end
local op_ms = math.floor((os.clock() - t0) * 1000)
print(count .. " " .. total)
print(#lines .. " " .. all)
print("op_ms " .. op_ms)
