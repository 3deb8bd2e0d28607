# Float locals in a tight loop: points of a grid inside the Mandelbrot set.
def mandel(size, limit):
    inside = 0
    for py in range(size):
        ci = 2.0 * py / size - 1.0
        for px in range(size):
            cr = 2.0 * px / size - 1.5
            zr = zi = 0.0
            k = 0
            while k < limit:
                tr = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = tr
                if zr * zr + zi * zi > 4.0:
                    break
                k += 1
            if k == limit:
                inside += 1
    return inside


print(mandel(1200, 100))
