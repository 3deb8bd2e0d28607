local f = io.open("text.txt", "rb")
local text = f:read("a")
f:close()
local t0 = os.clock()
local found = {}
for m in text:gmatch("qu[a-z]+") do found[#found + 1] = m end
local op_ms = math.floor((os.clock() - t0) * 1000)
print(#found .. " " .. found[#found])
print("op_ms " .. op_ms)
