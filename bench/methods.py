class Counter:
    def __init__(self):
        self.count = 0

    def add(self, n):
        self.count = self.count + n

    def get(self):
        return self.count


class StepCounter(Counter):
    def __init__(self, s):
        super().__init__()
        self.step = s

    def tick(self):
        self.add(self.step)


c = StepCounter(3)
for i in range(5000000):
    c.tick()
print(c.get())
