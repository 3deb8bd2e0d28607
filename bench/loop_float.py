def main():
    h = 0.0
    for i in range(1, 20000001):
        h = h + 1.0 / i
    print("%.15g" % h)

main()
