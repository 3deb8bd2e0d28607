local function make(depth)
  if depth == 0 then
    return {left = nil, right = nil}
  end
  return {left = make(depth - 1), right = make(depth - 1)}
end
local function check(node)
  if node.left == nil then
    return 1
  end
  return 1 + check(node.left) + check(node.right)
end
local longLived = make(14)
local total = 0
for d = 4, 14, 2 do
  local rounds = 1 << (14 - d + 2)
  for i = 0, rounds - 1 do
    total = total + check(make(d))
  end
end
print(total + check(longLived))
