local m = {}
local n = 0
for i = 0, 999999 do
    local k = (i * 2654435761) % 4294967311
    if m[k] == nil then n = n + 1 end
    m[k] = i
end
local sum = 0
for i = 0, 999999 do
    sum = (sum + m[(i * 2654435761) % 4294967311]) % 1000003
end
print(n .. " " .. sum)
