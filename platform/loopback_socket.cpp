#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik {

LoopbackListenResult loopback_listen(unsigned port, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) return LoopbackListenResult::NoSocket;
    int one = 1;
    setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(*fd, 1) != 0) {
        close(*fd);
        *fd = -1;
        return LoopbackListenResult::NotBound;
    }
    return LoopbackListenResult::Listening;
}

int loopback_accept(int listener) {
    int client;
    do {
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) return -1;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
}

ssize_t loopback_recv(int fd, void* buffer, size_t size, int* error_number) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n < 0) *error_number = errno;
    return n;
}

bool loopback_send_all(int fd, const void* data, size_t size, int stall_ms) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Never blocks in send: a full socket buffer is waited on in poll, for a bounded time.
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd out{fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&out, 1, stall_ms);
            } while (ready < 0 && errno == EINTR);
            if (ready <= 0) return false;
            continue;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool loopback_readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);  // an interrupted wait starts over: the limit is generous
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)) != 0;
}

void loopback_close(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace tarvik
