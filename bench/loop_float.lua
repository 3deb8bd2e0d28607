local h = 0.0
for i = 1, 20000000 do
  h = h + 1.0 / i
end
print(string.format("%.15g", h))
