checksum = 0
for round in range(200):
    s = ""
    for i in range(2000):
        s = s + "ab" + str(i % 10)
    checksum = (checksum + len(s)) % 1000003
print(checksum)
