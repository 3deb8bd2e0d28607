local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({count = 0}, Counter) end
function Counter:Add(n) self.count = self.count + n end
function Counter:Get() return self.count end
local StepCounter = setmetatable({}, {__index = Counter})
StepCounter.__index = StepCounter
function StepCounter.new(s)
  local o = Counter.new()
  o.step = s
  return setmetatable(o, StepCounter)
end
function StepCounter:Tick() self:Add(self.step) end
local c = StepCounter.new(3)
for i = 0, 4999999 do c:Tick() end
print(c:Get())
