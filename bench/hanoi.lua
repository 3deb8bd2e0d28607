local function move(pegs, tops, n, from, to, via)
  if n == 0 then return 0 end
  local moves = move(pegs, tops, n - 1, from, via, to)
  local src = pegs[from]
  local dst = pegs[to]
  tops[from] = tops[from] - 1
  dst[tops[to]] = src[tops[from]]
  tops[to] = tops[to] + 1
  return moves + 1 + move(pegs, tops, n - 1, via, to, from)
end

local disks = 20
local checksum = 0
for round = 1, 4 do
  -- zero-based like the other programs: index 0 holds the bottom disk
  local pegs = {}
  for p = 0, 2 do
    pegs[p] = {}
    for i = 0, disks - 1 do pegs[p][i] = 0 end
  end
  for i = 0, disks - 1 do pegs[0][i] = disks - i end
  local tops = {[0] = disks, [1] = 0, [2] = 0}
  local moves = move(pegs, tops, disks, 0, 2, 1)
  checksum = checksum + moves + pegs[2][0] * round + tops[2]
end
print(checksum)
