// poll, non-blocking socket transfers, socket error classes and the eventfd wake-up.
#include "platform/poll.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tarvik {

SocketErrorClass platform_socket_error_class(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case EINPROGRESS:
        return SocketErrorClass::Retry;
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EPIPE:
        return SocketErrorClass::Reset;
    case ESHUTDOWN:
    case ENOTSOCK:
    case EBADF:
    case ENOTCONN:
        return SocketErrorClass::Shutdown;
    default:
        return SocketErrorClass::Other;
    }
}

SocketErrorClass platform_socket_failure_class(int fd, int e) {
    if (e == EPIPE) {
        // A TCP socket that has sent its FIN was shut for writing on this side.
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
            switch (info.tcpi_state) {
            case TCP_FIN_WAIT1:
            case TCP_FIN_WAIT2:
            case TCP_CLOSING:
            case TCP_LAST_ACK:
            case TCP_TIME_WAIT:
                return SocketErrorClass::Shutdown;
            default: break;
            }
        }
    }
    return platform_socket_error_class(e);
}

int platform_poll(struct pollfd* fds, size_t count, int timeout_ms) {
    int r = poll(fds, nfds_t(count), timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0 && errno == EINTR) return 0;
    return r;
}

bool platform_set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (((flags & O_NONBLOCK) != 0) == on) return true;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool platform_is_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

namespace {

long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool platform_wait_for_room(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if ((flags & O_NONBLOCK) == 0) {
        errno = EAGAIN;
        return false;
    }
    long timeout_ms = -1;
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0)) {
        timeout_ms = long(tv.tv_sec) * 1000 + (long(tv.tv_usec) + 999) / 1000;
    }
    const long deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        long wait = -1;
        if (timeout_ms >= 0) {
            wait = deadline - monotonic_ms();
            if (wait <= 0) {
                errno = EAGAIN;
                return false;
            }
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, wait < 0 ? -1 : int(std::min<long>(wait, INT_MAX)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) continue;  // the deadline is checked above
        if ((p.revents & POLLOUT) != 0) return true;
        // An error or a hang-up without room: the write would only fail, so say why here
        // rather than let it find no room again.
        int error = 0;
        socklen_t error_len = sizeof error;
        errno = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error != 0 ? error : EPIPE;
        return false;
    }
}

ssize_t platform_recv(int fd, void* buffer, size_t size, int* error_number) {
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && error_number) *error_number = errno;
    return n;
}

ssize_t platform_send(int fd, const void* data, size_t size, int* error_number) {
    ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && error_number) *error_number = errno;
    return n;
}

int platform_eventfd_create() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void platform_eventfd_signal(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

bool platform_eventfd_drain(int fd) {
    if (fd < 0) return false;
    uint64_t value = 0;
    ssize_t n;
    do {
        n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == sizeof value && value > 0;
}

void platform_eventfd_close(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace tarvik
