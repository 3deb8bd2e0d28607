-- Float locals in a tight loop: points of a grid inside the Mandelbrot set.
local function mandel(size, limit)
  local inside = 0
  for py = 0, size - 1 do
    local ci = 2.0 * py / size - 1.0
    for px = 0, size - 1 do
      local cr = 2.0 * px / size - 1.5
      local zr, zi = 0.0, 0.0
      local k = 0
      while k < limit do
        local tr = zr * zr - zi * zi + cr
        zi = 2.0 * zr * zi + ci
        zr = tr
        if zr * zr + zi * zi > 4.0 then break end
        k = k + 1
      end
      if k == limit then inside = inside + 1 end
    end
  end
  return inside
end
print(string.format("%d", mandel(1200, 100)))
