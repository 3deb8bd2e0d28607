#include "platform/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace tarvik {

namespace {

speed_t speed_of(long baud) {
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return 0;
    }
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string serial_device_path(const std::string& port) {
    if (!port.empty() && port[0] == '/') return port;
    if (port.rfind("\\\\.\\", 0) == 0) return "/dev/" + port.substr(4);
    return "/dev/" + port;
}

int serial_open(const std::string& device, long baud, int data_bits, char parity, int stop_bits) {
    const speed_t speed = speed_of(baud);
    if (speed == 0) return -1;
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);  // not shared with other openers
    cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= (data_bits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
    if (parity == 'E') t.c_cflag |= PARENB;
    if (parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long serial_read(int fd, void* buffer, size_t n) {
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    const long long deadline = now_ms() + 50 + 10 * (long long)n;
    while (got < n) {
        const long long now = now_ms();
        long long wait = deadline - now;
        if (got > 0 && wait > 50) wait = 50;  // the quiet gap after a byte
        if (wait <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, int(wait));
        if (r < 0) {
            if (errno == EINTR) continue;
            return got > 0 ? long(got) : -1;
        }
        if (r == 0) break;
        const ssize_t k = read(fd, out + got, n - got);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return got > 0 ? long(got) : -1;
        }
        if (k == 0) break;
        got += size_t(k);
    }
    return long(got);
}

}  // namespace tarvik
