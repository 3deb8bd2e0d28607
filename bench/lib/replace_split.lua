local f = io.open("text.txt", "rb")
local text = f:read("a")
f:close()
local t0 = os.clock()
local replaced = text:gsub("the", "(the)")
local parts = {}
local pos = 1
while true do
  local at = replaced:find(" ", pos, true)
  if not at then
    parts[#parts + 1] = replaced:sub(pos)
    break
  end
  parts[#parts + 1] = replaced:sub(pos, at - 1)
  pos = at + 1
end
local op_ms = math.floor((os.clock() - t0) * 1000)
print(#replaced .. " " .. #parts)
print("op_ms " .. op_ms)
