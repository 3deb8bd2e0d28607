local t0 = os.clock()
local f = io.open("big.txt", "rb")
local data = f:read("a")
f:close()
local n = #data
data = nil
f = io.open("big.txt", "rb")
local text = f:read("a")
f:close()
local op_ms = math.floor((os.clock() - t0) * 1000)
print(n .. " " .. #text)
print("op_ms " .. op_ms)
