local m = {}
local n = 0
for i = 0, 999999 do
    local k = "key" .. i
    if m[k] == nil then n = n + 1 end
    m[k] = i
end
local sum = 0
for i = 0, 999999 do
    sum = (sum + m["key" .. i]) % 1000003
end
print(n .. " " .. sum)
