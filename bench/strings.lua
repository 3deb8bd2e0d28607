local checksum = 0
for round = 1, 200 do
  local s = ""
  for i = 0, 1999 do
    s = s .. "ab" .. tostring(i % 10)
  end
  checksum = (checksum + #s) % 1000003
end
print(checksum)
