#include "platform/net_stream_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/poll.h"

namespace tarvik {

namespace {

int new_socket(int family, int type) {
    int fd = socket(family, (type == 2 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}

}  // namespace

int net_socket_type(const std::string& protocol) {
    if (protocol == "tcp") return 1;
    if (protocol == "udp") return 2;
    return 0;
}

int net_connect_first(const std::string& host, int port, int socktype,
                      const std::function<bool(int fd, const sockaddr* address, socklen_t length)>& connect_one) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return -1;
    int found = -1;
    for (addrinfo* p = list; p && found < 0; p = p->ai_next) {
        int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) continue;
        if (connect_one(fd, p->ai_addr, p->ai_addrlen)) found = fd;
        else close(fd);
    }
    freeaddrinfo(list);
    return found;
}

namespace {

// Connects the blocking socket fd: the connect is started without blocking and its end waited
// for in poll, with `cancel` (when >= 0) beside it. True when connected; fd is blocking again.
bool connect_unless_cancelled(int fd, const sockaddr* address, socklen_t length, int cancel) {
    if (!platform_set_nonblocking(fd, true)) return false;
    // Interrupted, a non-blocking connect goes on as one in progress.
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};  // a negative fd is not watched
        for (;;) {
            const int n = platform_poll(fds, 2, -1);
            if (n < 0) return false;
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
    }
    return platform_set_nonblocking(fd, false);
}

}  // namespace

int net_stream_connect(const std::string& host, int port, int type, int cancel) {
    return net_connect_first(host, port, type == 2 ? SOCK_DGRAM : SOCK_STREAM,
                             [cancel](int fd, const sockaddr* address, socklen_t length) {
                                 return connect_unless_cancelled(fd, address, length, cancel);
                             });
}

int net_stream_listen(int type, int port, int backlog) {
    uint16_t p16 = static_cast<uint16_t>(port & 0xFFFF);
    int fd = new_socket(AF_INET6, type);
    bool bound = false;
    if (fd >= 0) {
        int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(p16);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!bound) close(fd);
    }
    if (!bound) {
        fd = new_socket(AF_INET, type);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(p16);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    if ((type != 2 && listen(fd, backlog) != 0) || !platform_set_nonblocking(fd, true)) {
        close(fd);
        return -1;
    }
    return fd;
}

int net_stream_accept(int listener) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd;
    do {
        fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool net_set_timeouts(int fd, long receive_ms, long send_ms) {
    auto set = [fd](int option, long ms) {
        if (ms < 0) ms = 0;
        timeval tv{};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
    };
    bool a = set(SO_RCVTIMEO, receive_ms);
    bool b = set(SO_SNDTIMEO, send_ms);
    return a && b;
}

bool net_shutdown(int fd, const std::string& how) {
    int mode = how == "r" ? SHUT_RD : how == "w" ? SHUT_WR : SHUT_RDWR;
    return shutdown(fd, mode) == 0;
}

bool net_socket_address(int fd, bool peer, std::string& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0) return false;
    char host[1025], service[32];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    out = ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
    return true;
}

bool net_set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool net_set_keepalive(int fd, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0;
}

}  // namespace tarvik
