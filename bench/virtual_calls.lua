local Shape = {}
Shape.__index = Shape
function Shape.init(o, w, h) o.w = w; o.h = h; return o end
function Shape:Area() return 0 end
local function subclass(base)
  local c = setmetatable({}, {__index = base})
  c.__index = c
  return c
end
local Rect = subclass(Shape)
function Rect.new(w, h) return setmetatable(Shape.init({}, w, h), Rect) end
function Rect:Area() return self.w * self.h end
local Square = subclass(Shape)
function Square.new(s) return setmetatable(Shape.init({}, s, s), Square) end
function Square:Area() return self.w * self.w end
local Triangle = subclass(Shape)
function Triangle.new(w, h) return setmetatable(Shape.init({}, w, h), Triangle) end
function Triangle:Area() return self.w * self.h // 2 end
local shapes = {}
for i = 0, 29 do
  local k = i % 3
  if k == 0 then shapes[i + 1] = Rect.new(i + 1, i + 2)
  elseif k == 1 then shapes[i + 1] = Square.new(i + 1)
  else shapes[i + 1] = Triangle.new(i + 3, i + 1) end
end
local total = 0
for r = 0, 199999 do
  for i = 1, 30 do
    total = total + shapes[i]:Area()
  end
end
print(total)
