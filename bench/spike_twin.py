"""The Python twin of bench/spike.tvs: the same spike (300 texts of 1 MiB, or 100 blocks of
4 MiB, built and dropped) and the same small work afterwards, with the same markers."""
import sys
import time


def texts():
    texts = [str(i % 10) * 1048576 for i in range(1, 301)]
    return len(texts[299])


def blocks():
    blocks = []
    for i in range(1, 101):
        b = bytearray(4194304)
        b[:] = bytes([i % 250]) * 4194304
        blocks.append(b)
    return len(blocks[99])


def main():
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    print("ready", flush=True)
    time.sleep(0.3)
    size = blocks() if sys.argv[1] == "blocks" else texts()
    print("dropped", size, flush=True)
    kept = []
    total = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for i in range(1, 1001):
            s = "item " + str(i)
            total += len(s)
            kept.append(s)
        kept = kept[-100:]
    print("done", total > 0, flush=True)


main()
